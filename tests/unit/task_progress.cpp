/*
 * Tests the progress side of a task run: StepWording turns each JSON event line of the CLI into an
 * optional one-line step text, UpdateThrottle spaces out deliveries of a changing value, and
 * ProgressTracker keeps the recent steps of the running task and hands them to a callback. A
 * recorded event file is replayed first, and its lines' types and wording are checked; a table
 * then covers shell wrappers, hidden paths and secret values, length cuts and malformed events.
 * The last tests cover elapsed time text, throttled delivery and the tracker's step window.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <sstream>

#include "core/task_progress.h"
#include "core/text.h"
#include "support/test_env.h"

namespace qm {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The path is relative to the source folder; its lines must match the expected rows one to one, so
// re-recording the file means updating the table.
constexpr const char* FIXTURE = "tests/peers/recorded/codex-0.169-exec-events.jsonl";

// Splits at line feeds; a trailing line feed adds no empty line, because getline fails at end of
// input.
std::vector<std::string> fixture_lines() {
    std::istringstream stream(test::read_text(test::source_dir() / FIXTURE));
    std::vector<std::string> lines;
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

// What the pinned Codex CLI printed for a scripted run (see the real-CLI test that records it).
TEST(StepWording, RecordedEventLinesOfTheRealCli) {
    // kind is the event type, followed by the item type after a space when an item is present;
    // step is nullopt for events that show nothing.
    struct Row {
        std::string kind;
        std::optional<std::string> step;
    };
    const std::vector<Row> expected{
        {"thread.started", std::nullopt},
        {"item.completed error", std::nullopt},  // a warning about model metadata
        {"turn.started", "开始处理任务"},
        {"item.completed reasoning", "正在思考"},
        // Its local path and code block never show.
        {"item.completed agent_message",
         "我先看看 （本机文件） 附近有哪些文件： 已完成相关代码处理，具体修改已保存在项目文件中。"},
        {"item.started command_execution", "正在运行命令：ls -a"},
        {"item.completed command_execution", std::nullopt},
        {"item.started file_change", "正在修改 1 个文件"},
        {"item.completed file_change", std::nullopt},
        {"item.started web_search", "正在搜索网页：python 教程"},
        {"item.completed web_search", std::nullopt},
        {"item.started command_execution", "正在运行命令：cat missing.txt"},
        {"item.completed command_execution", "命令未成功：cat missing.txt"},
        {"item.started command_execution", "正在运行命令：echo password=（已隐藏）"},
        {"item.completed command_execution", std::nullopt},
        {"item.completed agent_message", "已经整理好了：新增了 notes.txt。"},
        {"turn.completed", std::nullopt},
    };
    const std::vector<std::string> lines = fixture_lines();
    ASSERT_EQ(lines.size(), expected.size());
    // Built with no secret values, yet the recorded echo password= line is still hidden, so named
    // passwords are matched by their look.
    const StepWording wording;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const json event = json::parse(lines[i]);
        // kind is rebuilt from the line itself, so drift in the recording shows as a mismatch on
        // that line before the wording is compared.
        std::string kind = event.value("type", "");
        if (event.contains("item"))
            kind += " " + event["item"].value("type", "");
        EXPECT_EQ(kind, expected[i].kind);
        EXPECT_EQ(wording.step(event), expected[i].step);
    }
}

struct StepCase {
    std::string name;
    std::string event;
    std::optional<std::string> step;
};

class StepWordingTest : public testing::TestWithParam<StepCase> {};

TEST_P(StepWordingTest, Words) {
    // The key Codex runs with is hidden wherever it turns up.
    const StepWording wording({"QUENMORAL-key-0123456789"});
    const auto step = wording.step(json::parse(GetParam().event));
    EXPECT_EQ(step, GetParam().step);
    // Every produced step must also be valid UTF-8, fit MESSAGE_STEP_LIMIT in code points and lie
    // on one line; a cut by bytes could split a multi-byte character and fail the first check.
    if (step) {
        EXPECT_TRUE(text::is_valid_utf8(*step));
        EXPECT_LE(text::code_point_count(*step), MESSAGE_STEP_LIMIT);
        EXPECT_EQ(step->find('\n'), std::string::npos);
    }
}

// Event lines are built with the json library, so quoting and escaping of the command are done for
// the test.
std::string command_started(const std::string& command) {
    return json{{"type", "item.started"},
                {"item", {{"type", "command_execution"}, {"command", command}}}}
        .dump();
}

std::string agent_message(const std::string& text) {
    return json{{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", text}}}}
        .dump();
}

// LONG_COMMAND has 169 characters: the step keeps 79 of them plus the ellipsis, so the command
// part is 80 code points and the prefix is not counted.
const std::string LONG_COMMAND = "npm run build -- --" + std::string(150, 'x');
// In the same way this yields 119 letters plus the ellipsis, 120 code points.
const std::string LONG_MESSAGE(300, 'a');

INSTANTIATE_TEST_SUITE_P(
    Table, StepWordingTest,
    testing::Values(
        // Commands: the shell wrapper goes, one line, at most 80 code points.
        StepCase{"bash_wrapper", command_started("/bin/bash -lc 'npm test'"),
                 "正在运行命令：npm test"},
        StepCase{"bash_quote_in_quotes", command_started(R"(bash -lc 'echo '\''hi'\'' > a.txt')"),
                 "正在运行命令：echo 'hi' > a.txt"},
        StepCase{"double_quoted_script", command_started(R"(/usr/bin/zsh -c "echo \"hi\"")"),
                 R"(正在运行命令：echo "hi")"},
        StepCase{
            "powershell_wrapper",
            command_started(
                R"("C:\Program Files\PowerShell\7\pwsh.exe" -NoProfile -Command 'npm run lint')"),
            "正在运行命令：npm run lint"},
        StepCase{"cmd_wrapper", command_started("cmd.exe /d /c dir"), "正在运行命令：dir"},
        StepCase{"no_wrapper", command_started("git status"), "正在运行命令：git status"},
        StepCase{"first_line_only", command_started("bash -lc 'cat <<EOF > a.txt\nline\nEOF'"),
                 "正在运行命令：cat <<EOF > a.txt…"},
        StepCase{"long_command_cut", command_started(LONG_COMMAND),
                 "正在运行命令：" + LONG_COMMAND.substr(0, 79) + "…"},
        StepCase{"blank_command", command_started("bash -lc '   '"), std::nullopt},
        // Local paths and secrets never show; web addresses and relative paths do.
        StepCase{"posix_path", command_started("cat /home/dev/项目/.env"),
                 "正在运行命令：cat （本机文件）"},
        StepCase{"home_path", command_started("ls ~/projects"), "正在运行命令：ls （本机文件）"},
        StepCase{"windows_path", command_started(R"(type C:\Users\dev\notes.txt)"),
                 "正在运行命令：type （本机文件）"},
        StepCase{"redirect_to_device", command_started("make 2>/dev/null"),
                 "正在运行命令：make 2>（本机文件）"},
        StepCase{"web_address_and_relative",
                 command_started("curl https://example.com/a/b -o ./out/x"),
                 "正在运行命令：curl https://example.com/a/b -o ./out/x"},
        StepCase{"env_secret", command_started("echo QUENMORAL-key-0123456789"),
                 "正在运行命令：echo （已隐藏）"},
        StepCase{"bearer_token",
                 command_started(R"(curl -H "Authorization: Bearer abcdefgh12345678" x)"),
                 R"(正在运行命令：curl -H "Authorization: Bearer （已隐藏）" x)"},
        StepCase{"key_by_look", command_started("export OPENAI_API_KEY=sk-proj-abcdefghijkl"),
                 "正在运行命令：export OPENAI_API_KEY=（已隐藏）"},
        StepCase{"named_password", command_started("mysql --password=hunter2 db"),
                 "正在运行命令：mysql --password=（已隐藏） db"},
        StepCase{
            "failed_command",
            R"({"type":"item.completed","item":{"type":"command_execution","command":"npm test","exit_code":1,"status":"failed"}})",
            "命令未成功：npm test"},
        StepCase{
            "finished_command",
            R"({"type":"item.completed","item":{"type":"command_execution","command":"npm test","exit_code":0,"status":"completed"}})",
            std::nullopt},
        // Messages: worded like results, on one line, at most 120 code points.
        StepCase{"message_noise_and_code",
                 agent_message("好的。\n```py\nprint(1)\n```\n\nTip: run it\n文件在 D:/work/a.py"),
                 "好的。 已完成相关代码处理，具体修改已保存在项目文件中。 文件在 （本机文件）"},
        StepCase{"long_message_cut", agent_message(LONG_MESSAGE),
                 LONG_MESSAGE.substr(0, 119) + "…"},
        StepCase{"blank_message", agent_message(" \n "), std::nullopt},
        StepCase{"message_secret", agent_message("密钥是 sk-abcdefgh12345678，已写入配置"),
                 "密钥是 （已隐藏），已写入配置"},
        // Other kinds.
        StepCase{"turn_started", R"({"type":"turn.started"})", "开始处理任务"},
        StepCase{"reasoning",
                 R"({"type":"item.completed","item":{"type":"reasoning","text":"**x**"}})",
                 "正在思考"},
        StepCase{
            "files_changing",
            R"({"type":"item.started","item":{"type":"file_change","changes":[{"path":"/a","kind":"add"},{"path":"/b","kind":"update"},{"path":"/c","kind":"delete"}],"status":"in_progress"}})",
            "正在修改 3 个文件"},
        StepCase{
            "files_failed",
            R"({"type":"item.completed","item":{"type":"file_change","changes":[],"status":"failed"}})",
            "文件修改未成功"},
        StepCase{
            "todo_list",
            R"({"type":"item.updated","item":{"type":"todo_list","items":[{"text":"a","completed":true},{"text":"b","completed":true},{"text":"c","completed":false},{"text":"d"},{"text":"e","completed":"yes"}]}})",
            "任务清单：已完成 2/5 项"},
        StepCase{
            "tool_call",
            R"({"type":"item.started","item":{"type":"mcp_tool_call","server":"docs","tool":"search_docs","status":"in_progress"}})",
            "正在调用工具：search_docs"},
        // Unknown or malformed events are no step.
        StepCase{"unknown_item", R"({"type":"item.started","item":{"type":"new_kind","text":"x"}})",
                 std::nullopt},
        StepCase{"unknown_event", R"({"type":"session.configured","text":"x"})", std::nullopt},
        StepCase{"item_not_object", R"({"type":"item.started","item":"command_execution"})",
                 std::nullopt},
        StepCase{"type_not_text", R"({"type":7,"item":{"type":"reasoning"}})", std::nullopt},
        StepCase{"command_not_text",
                 R"({"type":"item.started","item":{"type":"command_execution","command":["ls"]}})",
                 std::nullopt},
        StepCase{"stream_error", R"({"type":"error","message":"Reconnecting... 1/5"})",
                 std::nullopt},
        StepCase{"turn_completed", R"({"type":"turn.completed","usage":{"input_tokens":3}})",
                 std::nullopt}),
    [](const testing::TestParamInfo<StepCase>& info) { return info.param.name; });

// Values are picked by their variable names reading as keys, tokens or passwords; the empty
// password and PATH and HOME are left out.
TEST(StepWording, SecretValuesAreTheEnvironmentsKeysTokensAndPasswords) {
    const platform::Environment environment{{"QUENMORAL_CODEX_API_KEY", "sk-test-value"},
                                            {"GITHUB_TOKEN", "ghp_abc"},
                                            {"DB_PASSWORD", ""},
                                            {"PATH", "/usr/bin:/bin"},
                                            {"HOME", "/home/dev"}};
    EXPECT_EQ(secret_values(environment), (std::vector<std::string>{"ghp_abc", "sk-test-value"}));
    // Values too short to be a secret would hide ordinary words.
    const StepWording wording(secret_values(environment));
    // Both values are listed, but only the longer one is hidden: the seven-character one falls
    // under the length at which a value is hidden.
    EXPECT_EQ(wording.clean_command("echo ghp_abc sk-test-value", COMMAND_STEP_LIMIT),
              "echo ghp_abc （已隐藏）");
}

TEST(ElapsedText, MinutesAndSecondsThenHours) {
    // Negative seconds clamp to 0:00; below an hour the form is m:ss, from 3600 it is h:mm:ss, so
    // 3723 gives 1:02:03, and hours are not capped at two digits: 360000 gives 100:00:00.
    const std::vector<std::pair<long long, std::string>> cases{
        {-5, "0:00"},    {0, "0:00"},       {9, "0:09"},       {102, "1:42"},
        {3599, "59:59"}, {3600, "1:00:00"}, {3723, "1:02:03"}, {360000, "100:00:00"}};
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(elapsed_text(seconds), text) << seconds;
}

// ---- delivery ----

TEST(UpdateThrottle, AtMostOncePerIntervalAndTheLastChangeAlwaysArrives) {
    // 3000 changes come far faster than the 50 ms interval, so most are merged; the callback reads
    // value when it is delivered, which is why the last delivery must show 3000.
    constexpr auto interval = 50ms;
    std::atomic<int> value{0};
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<int, std::chrono::steady_clock::time_point>> delivered;
    // Deliveries can come after changed returns, hence the mutex and condition variable around the
    // record.
    UpdateThrottle throttle(
        [&] {
            {
                std::lock_guard lock(mutex);
                delivered.emplace_back(value.load(), std::chrono::steady_clock::now());
            }
            arrived.notify_all();
        },
        interval, "test-throttle");
    constexpr int CHANGES = 3000;
    for (int i = 1; i <= CHANGES; ++i) {
        value = i;
        throttle.changed();
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(arrived.wait_for(
        lock, 20s, [&] { return !delivered.empty() && delivered.back().first == CHANGES; }));
    EXPECT_LT(delivered.size(), static_cast<std::size_t>(CHANGES));
    // Consecutive deliveries lie at least one interval apart, measured by the callback's own
    // timestamps.
    for (std::size_t i = 1; i < delivered.size(); ++i)
        EXPECT_GE(delivered[i].second - delivered[i - 1].second, interval) << i;
}

TEST(UpdateThrottle, FlushDeliversThePendingChangeAtOnce) {
    std::atomic<int> value{0};
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<int> delivered;
    UpdateThrottle throttle(
        [&] {
            {
                std::lock_guard lock(mutex);
                delivered.push_back(value.load());
            }
            arrived.notify_all();
        },
        std::chrono::hours(1), "test-throttle");
    value = 1;
    throttle.changed();  // the first change goes out at once
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, 10s, [&] { return !delivered.empty(); }));
    }
    value = 2;
    throttle.changed();  // held for an hour ...
    value = 3;
    throttle.changed();
    throttle.flush();  // ... unless flushed
    std::lock_guard lock(mutex);
    // 2 and 3 merge into one delivery, and flush runs the callback before it returns, since this
    // check does not wait.
    EXPECT_EQ(delivered, (std::vector<int>{1, 3}));
    throttle.flush();  // nothing pending: nothing delivered
    EXPECT_EQ(delivered.size(), 2u);
}

TEST(ProgressTracker, KeepsTheNewestStepsOfTheRunningTaskOnly) {
    std::vector<TaskProgress> delivered;
    // With an hour-long interval, periodic deliveries cannot carry the final state, so the last
    // delivered value must come from end.
    ProgressTracker tracker([&](const TaskProgress& p) { delivered.push_back(p); },
                            std::chrono::hours(1));
    EXPECT_FALSE(tracker.snapshot("t1"));
    // Steps are taken only between begin and end of the same task id; this one is dropped without
    // error.
    tracker.add_step("t1", "ignored: not running");
    tracker.begin("t1");
    // Adding KEPT_STEPS + 5 steps keeps the newest KEPT_STEPS, so the front is step 6, while
    // step_count still counts all of them.
    for (std::size_t i = 1; i <= KEPT_STEPS + 5; ++i)
        tracker.add_step("t1", "step " + std::to_string(i));
    tracker.add_step("t2", "another task's step");

    const auto progress = tracker.snapshot("t1");
    ASSERT_TRUE(progress);
    EXPECT_EQ(progress->step_count, static_cast<long long>(KEPT_STEPS + 5));
    ASSERT_EQ(progress->steps.size(), KEPT_STEPS);
    EXPECT_EQ(progress->steps.front(), "step 6");
    EXPECT_EQ(progress->steps.back(), "step " + std::to_string(KEPT_STEPS + 5));
    EXPECT_GE(progress->elapsed_seconds, 0);
    EXPECT_FALSE(tracker.snapshot("t2"));

    // Ending delivers the last state before it forgets the task.
    tracker.end("t1");
    ASSERT_FALSE(delivered.empty());
    EXPECT_EQ(delivered.back().task_id, "t1");
    EXPECT_EQ(delivered.back().step_count, progress->step_count);
    EXPECT_EQ(delivered.back().steps, progress->steps);
    EXPECT_FALSE(tracker.snapshot("t1"));
}

}  // namespace
}  // namespace qm
