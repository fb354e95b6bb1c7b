// Conversation history without files: the cleaning rules, the message records built from
// rollout lines of both formats (recorded from real Codex versions), and the resume context.
#include "core/codex_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/utf8_path.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One cleaning rule per row. name becomes the test's name through the lambda passed to
// INSTANTIATE_TEST_SUITE_P, so it must stay a valid test name.
struct CleanCase {
    const char* name;
    std::string input;
    std::string expected;
};

class CleanText : public testing::TestWithParam<CleanCase> {};

// Each row runs with the default length limit, which no input here reaches. Code and path rows: a
// fenced block becomes one placeholder line. Inline code loses its backticks only when non-empty
// and on one line. A Windows path or link target is replaced unless it follows a Chinese character
// or sits inside a URL, and a quoted path is still replaced.
TEST_P(CleanText, FollowsTheRules) {
    EXPECT_EQ(clean_conversation_text(GetParam().input), GetParam().expected);
}

// Block rows: tag names match ignoring case, and the shortest span to a closing tag is removed, so
// two blocks go separately. An unclosed tag stays, and an image tag must be the whole tag name, so
// <imagery> is kept. An attachment list is cut up to the request heading or to the end. A request
// heading alone on its line leaves a blank line, while one with text after it loses only its
// marks. Tool output lines are dropped. Up to six '#' marks are removed with the blank line before
// them. Bad bytes become U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Rules, CleanText,
    testing::Values(
        CleanCase{"InjectedBlocksIgnoringCase",
                  "<In-App-Browser-Context url=\"x\">page</in-app-browser-context>A"
                  "<ENVIRONMENT_CONTEXT>\n<cwd>/x</cwd>\n</environment_context>B"
                  "<turn_aborted>gone</turn_aborted>C",
                  "ABC"},
        CleanCase{"OnlyAnEnvironmentBlock",
                  "<environment_context>\n  <cwd>C:\\x</cwd>\n</environment_context>", ""},
        CleanCase{"ShortestBlockAndUnclosedStays",
                  "a<turn_aborted>1</turn_aborted>b<turn_aborted>2</turn_aborted>c<turn_aborted>d",
                  "abc<turn_aborted>d"},
        CleanCase{"ImagesAsWholeTagName",
                  "看<image name=\"a.png\">data</image>和<IMAGE>x</Image>，<imagery>y</image>",
                  "看（图片）和（图片），<imagery>y</image>"},
        CleanCase{"AttachmentListUpToTheRequest",
                  "# Files mentioned by the user:\n\n## a.txt: C:\\p\\a.txt\n\n## My request for "
                  "Codex:\n修一下",
                  "修一下"},
        CleanCase{"AttachmentListToTheEnd", "前面\n\n  files mentioned by the user:\n- a\n- b",
                  "前面"},
        CleanCase{"RequestHeadingLineAlone", "上文\n## My request for Codex:  \n下面的文字",
                  "上文\n\n下面的文字"},
        CleanCase{"RequestHeadingWithTextAfterStays", "## My request for Codex: 做这个",
                  "My request for Codex: 做这个"},
        CleanCase{"InstructionBlockToTheEnd",
                  "# AGENTS.md instructions for C:\\p\n\n<INSTRUCTIONS>\nrules\n</INSTRUCTIONS>",
                  ""},
        CleanCase{"InstructionBlockNeedsASingleHash", "## AGENTS.md instructions\nkeep",
                  "AGENTS.md instructions\nkeep"},
        CleanCase{"FencedBlocksAndInlineCode",
                  "改好了：\n```js\nlet a = `x`;\n```\n运行 `npm test` 即可，`跨\n行` 不算",
                  "改好了：\n（代码或技术内容已隐藏）\n运行 npm test 即可，`跨\n行` 不算"},
        CleanCase{"EmptyInlineCodeStays", "空的 `` 不算", "空的 `` 不算"},
        CleanCase{"UnclosedFenceStays", "看 ``` 这里", "看 ``` 这里"},
        CleanCase{"WindowsLinkAndPaths",
                  "打开 [main.py](<C:/Users/u/app/main.py>) 或 see D:\\data\\x.csv now",
                  "打开 （本机项目文件） 或 see （本机文件） now"},
        CleanCase{"PathAfterAChineseCharacterOrInAUrlStays",
                  "文件C:\\x\\y 和 https://example.com/a 和 file:///C:/x 和 \"E:\\q\"",
                  "文件C:\\x\\y 和 https://example.com/a 和 file:///C:/x 和 \"（本机文件）\""},
        CleanCase{"ToolOutputLines",
                  "结果\nExit code: 0\nWall time: 1s\nOutput:\n  Script completed ok\n剩下",
                  "结果\n\n剩下"},
        CleanCase{"HeadingMarksTakeBlankLinesBefore", "段落\n\n## 标题\n正文\n####### 七个",
                  "段落\n标题\n正文\n####### 七个"},
        CleanCase{"ManyLineBreaksAndOuterSpace", " \n\n第一段\n\n\n\n第二段\n\n ",
                  "第一段\n\n第二段"},
        CleanCase{"InvalidBytesBecomeReplacementCharacters",
                  std::string("a\xff"
                              "b"),
                  "a\xEF\xBF\xBD"
                  "b"}),
    [](const testing::TestParamInfo<CleanCase>& info) { return std::string(info.param.name); });

// The default limit is 12000 code points, marker included. The marker is two line breaks and
// twelve characters, 14 in all, so 30000 'a' keep 11986 + 14 = 12000. The limit applies after
// trimming, so 100 spaces and five characters fit in 16. With 17, nineteen characters are over,
// and 17 − 14 leaves three: 一二三.
TEST(CleanTextLimit, LongTextIsCutWithTheTail) {
    const std::string long_text(30000, 'a');
    const std::string cleaned = clean_conversation_text(long_text);
    EXPECT_EQ(text::code_point_count(cleaned), 12000u);
    EXPECT_TRUE(cleaned.ends_with("\n\n（后面的技术细节已隐藏）"));
    EXPECT_EQ(cleaned.substr(0, 11986), std::string(11986, 'a'));

    const std::string chinese =
        clean_conversation_text(std::string(100, ' ') + "字" + "字字字字", 16);
    EXPECT_EQ(chinese, "字字字字字");  // within the limit after trimming
    const std::string cut = clean_conversation_text("一二三 四五六七八九十一二三四五六七八", 17);
    EXPECT_EQ(cut, "一二三\n\n（后面的技术细节已隐藏）");
}

// Skipped on Windows. The home folder is hidden only when it ends the text or is followed by '/'.
// So home + "x/other" stays, and so do home inside a URL and /etc/hosts outside it. A link target
// under home becomes the project-file placeholder, not the file one.
TEST(CleanTextHome, PathsUnderTheHomeFolderAreHiddenOnPosix) {
    if (platform::is_windows()) {
        GTEST_SKIP() << "Windows paths are hidden by the Windows rule";
    }
    const std::string home = platform::path_to_utf8(platform::home_dir());
    const std::string input = "见 " + home + "/proj/a.py 和 [说明](<" + home +
                              "/proj/README.md>)，" + home + "x/other 与 https://h" + home +
                              "/y 和 /etc/hosts，" + home;
    EXPECT_EQ(clean_conversation_text(input), "见 （本机文件） 和 （本机项目文件），" + home +
                                                  "x/other 与 https://h" + home +
                                                  "/y 和 /etc/hosts，（本机文件）");
}

// ---- rollout records ----

std::string recorded(const std::string& name) {
    // Reads a recorded rollout from the recorded folder under test::peers_dir().
    return test::read_text(test::peers_dir() / "recorded" / name);
}

// The two turns that the recorded fixtures hold (see tests/peers/recorded).
const std::vector<std::pair<std::string, std::string>> RECORDED_TURNS{
    {"user", "请看看 <main.py> & \"说明\""},
    {"assistant",
     "我看过了 main.py，改动如下：\n\n（代码或技术内容已隐藏）\n\n文件在 （本机文件） "
     "https://example.com/docs。"},
    {"user", "第二个问题"},
    {"assistant", "第二轮：已处理 <b>粗体</b> & \"引号\" 'x'。\n下一步\n- 运行测试"},
};

// Positions must run 0, 1, 2, 3 in order. Contents are the cleaned texts, so angle brackets, & and
// quotes that no rule matches pass through unchanged. Only the presence of a timestamp is checked,
// not its value.
void expect_recorded_turns(const std::vector<MessageRecord>& messages) {
    ASSERT_EQ(messages.size(), RECORDED_TURNS.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(messages[i].position, static_cast<std::int64_t>(i));
        EXPECT_EQ(messages[i].role, RECORDED_TURNS[i].first);
        EXPECT_EQ(messages[i].content, RECORDED_TURNS[i].second) << i;
        EXPECT_FALSE(messages[i].created_at.empty());
    }
}

TEST(RolloutFormats, BothRecordedFormatsGiveTheSameMessages) {
    // Codex 0.50 wrote payload.type user_message/agent_message; 0.169 writes item_completed.
    for (const char* file : {"codex-0.50.0-rollout.jsonl", "codex-0.169.0-rollout.jsonl"}) {
        SCOPED_TRACE(file);
        expect_recorded_turns(messages_from_rollout(recorded(file)));
    }
}

// A legacy record of the same message, as versions in between wrote it beside the new one.
std::string legacy_twin(const json& record) {
    // Joins the text of every content part with no separator and keeps the record's timestamp, so
    // the twin has the same text and time as the new record. UserMessage maps to user_message, and
    // anything else to agent_message.
    const json& item = record["payload"]["item"];
    std::string text;
    for (const json& part : item["content"]) {
        text += part["text"].get<std::string>();
    }
    const bool user = item["type"] == "UserMessage";
    json twin{{"timestamp", record["timestamp"]},
              {"type", "event_msg"},
              {"payload", {{"type", user ? "user_message" : "agent_message"}, {"message", text}}}};
    return twin.dump();
}

// Splits on '\n'. Text after the last line break is not returned, so the input must end with one
// for its final line to count.
std::vector<std::string> lines_of(const std::string& all) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(all.substr(start, end - start));
    }
    return lines;
}

// value() with defaults turns missing keys into empty objects or strings, so records of other
// shapes count as non-messages instead of throwing. payload is held by value because value()
// returns a copy.
bool is_message_item(const json& record) {
    const json payload = record.value("payload", json::object());
    const std::string kind = payload.value("item", json::object()).value("type", "");
    return record.value("type", "") == "event_msg" &&
           payload.value("type", "") == "item_completed" &&
           (kind == "UserMessage" || kind == "AgentMessage");
}

// Each new-format message record gets its legacy twin inserted just before or just after it. Both
// orders must still give exactly the recorded turns, so a message is taken once whichever format
// comes first. The count of 4 confirms that the recording holds four message records, so formats
// really are mixed.
TEST(RolloutFormats, AMessageWrittenInBothFormatsIsTakenOnce) {
    for (bool legacy_first : {true, false}) {
        SCOPED_TRACE(legacy_first);
        std::string mixed;
        int twins = 0;
        for (const std::string& line : lines_of(recorded("codex-0.169.0-rollout.jsonl"))) {
            const json record = json::parse(line);
            const bool message = is_message_item(record);
            twins += message ? 1 : 0;
            if (message && legacy_first) {
                mixed += legacy_twin(record) + "\n";
            }
            mixed += line + "\n";
            if (message && !legacy_first) {
                mixed += legacy_twin(record) + "\n";
            }
        }
        EXPECT_EQ(twins, 4);
        expect_recorded_turns(messages_from_rollout(mixed));
    }
}

// Builds one old-format line that ends in a line break.
std::string legacy(const std::string& kind, const std::string& message,
                   const std::string& timestamp) {
    return json{{"timestamp", timestamp},
                {"type", "event_msg"},
                {"payload", {{"type", kind}, {"message", message}}}}
               .dump() +
           "\n";
}

// Builds one new-format line. User parts get type "text" and agent parts "Text", so both spellings
// are read.
std::string item(const std::string& kind, const std::vector<std::string>& texts,
                 const std::string& timestamp) {
    json content = json::array();
    for (const auto& t : texts) {
        content.push_back({{"type", kind == "UserMessage" ? "text" : "Text"}, {"text", t}});
    }
    return json{{"timestamp", timestamp},
                {"type", "event_msg"},
                {"payload",
                 {{"type", "item_completed"}, {"item", {{"type", kind}, {"content", content}}}}}}
               .dump() +
           "\n";
}

// The defaulted == lets EXPECT_EQ compare whole vectors. Position is left out because turns()
// drops it.
struct Turn {
    std::string role;
    std::string content;
    std::string created_at;
    bool operator==(const Turn&) const = default;
};

std::vector<Turn> turns(const std::string& jsonl) {
    std::vector<Turn> out;
    for (const MessageRecord& m : messages_from_rollout(jsonl)) {
        out.push_back({m.role, m.content, m.created_at});
    }
    return out;
}

// jsonl is a whole rollout text with one record per line; name labels the test.
struct AssemblyCase {
    const char* name;
    std::string jsonl;
    std::vector<Turn> expected;
};

class Assembly : public testing::TestWithParam<AssemblyCase> {};

TEST_P(Assembly, BuildsMessages) {
    EXPECT_EQ(turns(GetParam().jsonl), GetParam().expected);
}

// Legacy agent parts within one answer join with a blank line and keep the first part's time. A
// part equal to the one just before it (A at t3) is dropped, but a later repeat (A after B) is
// kept. A user message that cleans to nothing adds no turn yet still ends the answer. New-format
// user parts join with one line break and agent parts with none, and two separate equal user
// messages both stay. The same message in both formats at one time is taken once. Bad lines are
// skipped, an escaped key is decoded, a trailing \r is tolerated, and a numeric time 7 becomes
// "7".
INSTANTIATE_TEST_SUITE_P(
    Records, Assembly,
    testing::Values(
        AssemblyCase{"AgentPartsJoinAndRepeatsDrop",
                     legacy("user_message", "q", "t1") + legacy("agent_message", "A", "t2") +
                         legacy("agent_message", "A", "t3") + legacy("agent_message", "B", "t4") +
                         legacy("user_message", "q2", "t5") + legacy("agent_message", "A", "t6") +
                         legacy("agent_message", "B", "t7") + legacy("agent_message", "A", "t8"),
                     {{"user", "q", "t1"},
                      {"assistant", "A\n\nB", "t2"},
                      {"user", "q2", "t5"},
                      {"assistant", "A\n\nB\n\nA", "t6"}}},
        AssemblyCase{
            "ContextOnlyUserMessageStillEndsTheAnswer",
            legacy("agent_message", "one", "t1") +
                legacy("user_message", "<environment_context>x</environment_context>", "t2") +
                legacy("agent_message", "two", "t3"),
            {{"assistant", "one", "t1"}, {"assistant", "two", "t3"}}},
        AssemblyCase{"NewFormatPartsAndRealRepeats",
                     item("UserMessage", {"第一", "第二"}, "t1") +
                         item("AgentMessage", {"答", "案"}, "t2") +
                         item("UserMessage", {"继续"}, "t3") + item("UserMessage", {"继续"}, "t4"),
                     {{"user", "第一\n第二", "t1"},
                      {"assistant", "答案", "t2"},
                      {"user", "继续", "t3"},
                      {"user", "继续", "t4"}}},
        AssemblyCase{"RepeatInBothFormatsKeepsEachPairOnce",
                     legacy("user_message", "继续", "t1") + item("UserMessage", {"继续"}, "t1") +
                         legacy("user_message", "继续", "t2") + item("UserMessage", {"继续"}, "t2"),
                     {{"user", "继续", "t1"}, {"user", "继续", "t2"}}},
        AssemblyCase{"BadLinesAndOtherRecordsAreSkipped",
                     "not json\n[1,2]\n{\"type\":\"event_msg\"}\n"
                     "{\"type\":\"event_msg\",\"payload\":\"user_message\"}\n"
                     "{\"type\":\"response_item\",\"payload\":{\"type\":\"user_message\","
                     "\"message\":\"no\"}}\n"
                     "{\"type\":\"event_msg\",\"payload\":{\"type\":\"item_completed\","
                     "\"item\":{\"type\":\"Reasoning\",\"content\":[{\"text\":\"no\"}]}}}\n"
                     "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\","
                     "\"message\":null}}\n"
                     "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\","
                     "\"message\":\"half\"\n" +
                         legacy("user_message", "kept", "") +
                         "{\"type\":\"\\u0065vent_msg\",\"timestamp\":7,\"payload\":{\"type\":"
                         "\"agent_message\",\"message\":\"escaped\"}}\r",
                     {{"user", "kept", ""}, {"assistant", "escaped", "7"}}},
        AssemblyCase{"NoMessages", "", {}}),
    [](const testing::TestParamInfo<AssemblyCase>& info) { return std::string(info.param.name); });

// The lead byte C3 followed by '(' starts no valid sequence. That byte alone becomes U+FFFD, the
// '(' stays, and the line is still parsed rather than skipped.
TEST(Assembly, InvalidBytesInALineAreReplacedNotDropped) {
    const std::string line =
        "{\"type\":\"event_msg\",\"payload\":{\"type\":\"user_message\","
        "\"message\":\"a\xC3\x28z\"}}";
    const auto messages = messages_from_rollout(line);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].content, "a\xEF\xBF\xBD(z");
}

// Five 5000-character parts join into one answer of 25000 characters plus separators. The 12000
// code point limit, marker included, applies to the joined answer, not to each part, which alone
// would fit.
TEST(Assembly, AWholeAnswerIsCutToTheLimit) {
    std::string jsonl = legacy("user_message", "q", "t");
    for (int i = 0; i < 5; ++i) {
        jsonl += legacy("agent_message", std::string(5000, static_cast<char>('a' + i)), "t");
    }
    const auto messages = messages_from_rollout(jsonl);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(text::code_point_count(messages[1].content), 12000u);
    EXPECT_TRUE(messages[1].content.ends_with("（后面的技术细节已隐藏）"));
}

// ---- resume context ----

std::vector<MessageRecord> messages_of(
    const std::vector<std::pair<std::string, std::size_t>>& list) {
    // Each record's position is its index. Its content is length copies of 'u' for user and 'c'
    // for any other role.
    std::vector<MessageRecord> out;
    for (const auto& [role, length] : list) {
        out.push_back(MessageRecord{.position = static_cast<std::int64_t>(out.size()),
                                    .role = role,
                                    .content = std::string(length, role == "user" ? 'u' : 'c')});
    }
    return out;
}

// The context labels user text 用户： (three code points) and assistant text Codex： (six), and joins
// parts with a blank line. It collects messages from the newest backwards while the budget holds,
// then emits them oldest first.
TEST(ResumeContext, NewestPartsWithinTheBudgetOldestFirst) {
    const std::string c5000 = "Codex：" + std::string(5000, 'c');
    const std::string u5000 = "用户：" + std::string(5000, 'u');
    // 5000-character messages: the newest two fit (5006 + 5003), a third would not.
    EXPECT_EQ(
        _resume_context(
            messages_of({{"user", 5000}, {"assistant", 5000}, {"user", 5000}, {"assistant", 5000}}),
            12000),
        u5000 + "\n\n" + c5000);
    // The newest part is always taken, however long.
    const std::string full =
        _resume_context(messages_of({{"assistant", 10}, {"user", 12000}}), 12000);
    // 12003 is the three-character label plus 12000. The newest part exceeds the budget alone yet
    // is kept, and the older assistant message is left out.
    EXPECT_EQ(text::code_point_count(full), 12003u);
    EXPECT_TRUE(full.starts_with("用户："));
    // No messages give an empty context; with a budget of 100, both one-character messages fit.
    EXPECT_EQ(_resume_context({}, 12000), "");
    EXPECT_EQ(_resume_context(messages_of({{"user", 1}, {"assistant", 1}}), 100),
              "用户：u\n\nCodex：c");
}

}  // namespace
}  // namespace qm
