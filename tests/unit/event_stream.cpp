/*
 * Checks how token counts are read from the JSON events of a Codex run. A table of single events
 * goes to CodexService::_usage_from_event, and whole line streams go to EventStreamReader one feed
 * call at a time. The reader reports a started thread's id and each kept diagnostic through its
 * two callbacks, and gives the answer and count on request.
 */
#include <gtest/gtest.h>

#include "core/codex_service.h"

namespace qm {
namespace {

using json = nlohmann::json;

// One table row: name becomes the generated test's suffix, event is raw JSON text parsed before
// the call, and expected is the count it must yield.
struct UsageCase {
    std::string name;
    std::string event;
    long long expected;
};

class UsageFromEventTest : public testing::TestWithParam<UsageCase> {};

TEST_P(UsageFromEventTest, Reports) {
    EXPECT_EQ(CodexService::_usage_from_event(json::parse(GetParam().event)), GetParam().expected);
}

// The rows fix the reading order. A top-level usage object decides even when empty, so its 0 hides
// the turn's 9; only a non-object or missing usage or item lets item.usage or turn.usage answer. A
// zero total gives way to total_token_count, and an unreadable one to a sum of parts, 3 + "4" = 7,
// where text, false and negative parts add nothing. Cached and reasoning counts are not added (10
// + 5 = 15), fractions are cut (41.9 to 41), and a negative total reads as 0.
INSTANTIATE_TEST_SUITE_P(
    Table, UsageFromEventTest,
    testing::Values(
        UsageCase{"sum_of_parts", R"({"usage":{"input_tokens":100,"output_tokens":20}})", 120},
        UsageCase{"zero_total_falls_to_count",
                  R"({"usage":{"total_tokens":0,"total_token_count":50}})", 50},
        UsageCase{"empty_usage_decides", R"({"usage":{},"turn":{"usage":{"total_tokens":9}}})", 0},
        UsageCase{"item_usage", R"({"item":{"usage":{"total_tokens":7}}})", 7},
        UsageCase{"turn_usage", R"({"usage":5,"turn":{"usage":{"total_tokens":"12"}}})", 12},
        UsageCase{"fraction_cut", R"({"usage":{"total_tokens":41.9}})", 41},
        UsageCase{"negative_total", R"({"usage":{"total_tokens":-4}})", 0},
        UsageCase{"bad_total_sums_parts",
                  R"({"usage":{"total_tokens":"many","input_tokens":3,"output_tokens":"4"}})", 7},
        UsageCase{
            "bad_and_negative_parts",
            R"({"usage":{"input_tokens":"x","output_tokens":-5,"prompt_tokens":2,"completion_tokens":false}})",
            2},
        UsageCase{
            "codex_turn_completed",
            R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":4,"output_tokens":5,"reasoning_output_tokens":1}})",
            15},
        UsageCase{"no_candidates", R"({"type":"turn.started"})", 0},
        // Absurd counts stop at the largest whole number instead of wrapping around.
        UsageCase{
            "huge_parts_saturate",
            R"({"usage":{"input_tokens":9223372036854775807,"output_tokens":9223372036854775807}})",
            9223372036854775807LL},
        UsageCase{"long_text_total", R"({"usage":{"total_tokens":"00000000000000000000042"}})", 42},
        UsageCase{"huge_text_total", R"({"usage":{"total_tokens":"99999999999999999999"}})",
                  9223372036854775807LL},
        UsageCase{"item_not_object", R"({"item":"text","turn":{"usage":{"total_tokens":3}}})", 3}),
    [](const testing::TestParamInfo<UsageCase>& info) { return info.param.name; });

// Empty and blank lines vanish, plain text and JSON that is not an object are kept as trimmed
// diagnostics, and a thread.started whose thread_id is a number never reaches the thread callback.
TEST(EventStreamReader, ReadsThreadAnswerTokensAndDiagnostics) {
    std::vector<std::string> threads;
    std::vector<std::string> logged;
    EventStreamReader reader([&](const std::string& id) { threads.push_back(id); },
                             [&](const std::string& line) { logged.push_back(line); });
    for (const char* line : {
             R"({"type":"thread.started","thread_id":"t-1"})",
             "",
             "   ",
             "  plain text warning  ",
             R"({"type":"item.completed","item":{"type":"agent_message","text":"first"}})",
             R"({"type":"turn.completed","usage":{"input_tokens":100,"output_tokens":20}})",
             "[1,2,3]",
             R"({"type":"item.completed","item":{"type":"reasoning","text":"thinking"}})",
             R"({"type":"item.completed","item":{"type":"agent_message","text":"second"}})",
             R"({"type":"turn.completed","usage":{"total_tokens":300}})",
             R"({"type":"thread.started","thread_id":42})",
         }) {
        reader.feed(line);
    }
    EXPECT_EQ(threads, std::vector<std::string>{"t-1"});
    // Reasoning items are skipped; the answer is the text of the last agent_message.
    EXPECT_EQ(reader.final_answer(), "second");
    EXPECT_EQ(reader.token_count(), 300);  // the largest report, not a sum
    EXPECT_EQ(reader.diagnostics(), (std::vector<std::string>{"plain text warning", "[1,2,3]"}));
    // Each diagnostic is also handed to the log callback, in the same order.
    EXPECT_EQ(logged, reader.diagnostics());
}

// A later agent_message without text replaces the earlier answer with an empty one instead of
// leaving it; the reader also accepts empty callbacks.
TEST(EventStreamReader, AgentMessageWithoutTextClearsTheAnswer) {
    EventStreamReader reader({}, {});
    reader.feed(R"({"type":"item.completed","item":{"type":"agent_message","text":"a"}})");
    reader.feed(R"({"type":"item.completed","item":{"type":"agent_message"}})");
    EXPECT_EQ(reader.final_answer(), "");
}

}  // namespace
}  // namespace qm
