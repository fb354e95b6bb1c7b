// The task service driving the real Codex CLI (pinned under tests/peers) against a Responses
// endpoint on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <sstream>
#include <thread>

#include "core/codex_catalog.h"
#include "core/codex_history.h"
#include "core/codex_service.h"
#include "core/remote_gateway/remote_gateway.h"
#include "core/user_presenter.h"
#include "platform/process.h"
#include "platform/utf8_path.h"
#include "support/fake_responses_server.h"
#include "support/gate.h"
#include "support/raw_http.h"
#include "support/task_watcher.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// make_service hands this key to Codex only through the QUENMORAL_CODEX_API_KEY environment entry.
// The tests then look for it in the Authorization header.
constexpr const char* API_KEY = "sk-test-0123456789";

// True only when one whole input text equals wanted, not when it merely contains it.
bool contains_text(const std::vector<std::string>& texts, const std::string& wanted) {
    return std::find(texts.begin(), texts.end(), wanted) != texts.end();
}

// The sandbox named by the last permissions text of a request ("`sandbox_mode` is `…`").
std::string stated_sandbox(const test::RecordedRequest& request) {
    // Every occurrence in every input text is visited and each overwrites stated, so the last
    // statement in the request wins. A request without the marker gives "".
    const std::string marker = "`sandbox_mode` is `";
    std::string stated;
    for (const std::string& text : test::input_texts(request.json())) {
        for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
            const auto start = at + marker.size();
            stated = text.substr(start, text.find('`', start) - start);
        }
    }
    return stated;
}

// Runs the real pinned CLI against the fake Responses server. Tests are skipped when Node is
// absent, but a missing CLI is a failure.
class RealCodexTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!platform::find_executable("node")) {
            GTEST_SKIP() << "Node is not installed, so the real Codex CLI cannot run here";
        }
        ASSERT_TRUE(fs::exists(test::peers_bin_dir() / "codex"))
            << "the pinned Codex CLI is missing: run `npm ci` in tests/peers";
        // The server writes its Codex configuration into codex_home before any service starts, so
        // every run talks to the fake endpoint.
        server.write_codex_config(codex_home);
        fs::create_directories(workspace);
        // The pinned CLI's folder goes first on PATH, so it is found ahead of any installed Codex.
        // The entry is made only after the checks above pass.
        path = std::make_unique<test::ScopedEnv>(
            "PATH", test::peers_bin_dir().string() + ":" + platform::get_env("PATH").value_or(""));
    }

    // Each service gets its own runtime manager. The environment provider adds the test key and
    // then sets CODEX_HOME to the test folder, overriding whatever the manager put there. The
    // sandbox is fixed to workspace-write.
    std::unique_ptr<CodexService> make_service(CodexServiceOptions options = {}) {
        auto manager = std::make_shared<CodexRuntimeManager>();
        const std::string home = codex_home.string();
        // manager and home are captured by value, because the provider is called from the worker
        // long after this function has returned.
        options.environment_provider = [manager, home](const std::string& runtime) {
            Environment env = manager->environment(runtime, {{"QUENMORAL_CODEX_API_KEY", API_KEY}});
            env["CODEX_HOME"] = home;
            return env;
        };
        options.runtime_manager = manager;
        return std::make_unique<CodexService>("workspace-write", watcher.callback(),
                                              watcher.log_callback(), std::move(options));
    }

    // Replies come from the worker thread, some after the task's final change.
    using Replies = test::Collector<std::string>;

    // The worker takes one task at a time: once a task submitted now has ended, everything
    // the worker would still have done for earlier tasks (a fallback run, a reply, a
    // result callback) has happened.
    void drain(CodexService& service) {
        // This replaces the default reply for the rest of the test, so drain belongs after every
        // reply the test itself relies on.
        test::FakeReply quick;
        quick.text = "marker done";
        server.set_default_reply(quick);
        Task marker = service.submit("marker", "marker task", workspace.string());
        ASSERT_EQ(watcher.wait_final(marker.id).status, STATUS_DONE);
    }

    // dir is declared first because codex_home and workspace are built from it. The workspace name
    // holds a space and non-ASCII characters.
    test::TempDir dir;
    fs::path codex_home = dir / "codex-home";
    fs::path workspace = dir / "项目 one";
    test::FakeResponsesServer server;
    test::TaskWatcher watcher;
    std::unique_ptr<test::ScopedEnv> path;
};

// Token totals add input and output: 100 + 20 = 120. The single reply is the output prefixed with
// "QuenmoralAI：".
TEST_F(RealCodexTest, NewConversationEndsDoneWithWordedAnswerAndTokens) {
    test::FakeReply reply;
    reply.text = "已经修好了。\n```diff\n- a\n+ b\n```";
    reply.input_tokens = 100;
    reply.output_tokens = 20;
    server.set_default_reply(reply);
    auto service = make_service();
    Replies replies;

    Task submitted = service->submit("feishu", "修复测试", workspace.string(), replies.callback());
    EXPECT_EQ(submitted.status, STATUS_QUEUED);
    Task done = watcher.wait_final(submitted.id);
    ASSERT_EQ(done.status, STATUS_DONE) << done.output;
    EXPECT_EQ(done.output, friendly_result(reply.text));
    EXPECT_EQ(done.total_tokens, 120);
    EXPECT_EQ(replies.values(), std::vector<std::string>{"QuenmoralAI：" + done.output});

    auto history = watcher.history(submitted.id);
    // Three task changes: queued, running, then the final one.
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[1].status, STATUS_RUNNING);

    auto requests = server.response_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers["authorization"], std::string("Bearer ") + API_KEY);
    // Chinese mode puts its instruction ahead of the prompt, separated by a blank line, in one
    // input text.
    EXPECT_TRUE(contains_text(test::input_texts(requests[0].json()),
                              std::string(CHINESE_MODE_INSTRUCTION) + "\n\n修复测试"));
    // Only the channel that ran a task gains a session.
    EXPECT_TRUE(service->session("feishu").has_value());
    EXPECT_FALSE(service->session("desktop").has_value());
}

TEST_F(RealCodexTest, SecondTaskOfTheSameChannelContinuesTheThread) {
    // chinese_mode off keeps the prompts exactly as typed, so they can be matched as whole texts
    // in the second request.
    auto service = make_service({.chinese_mode = false});
    test::FakeReply first;
    first.text = "第一轮的回答";
    server.queue_reply(first);

    Task a = service->submit("desktop", "first question", workspace.string());
    ASSERT_EQ(watcher.wait_final(a.id).status, STATUS_DONE);
    const auto thread = service->session("desktop");
    ASSERT_TRUE(thread);

    Task b = service->submit("desktop", "second question", workspace.string());
    ASSERT_EQ(watcher.wait_final(b.id).status, STATUS_DONE);
    // The second task resumed the same thread instead of starting a new one.
    EXPECT_EQ(service->session("desktop"), thread);

    auto requests = server.response_requests();
    ASSERT_EQ(requests.size(), 2u);
    auto texts = test::input_texts(requests[1].json());
    EXPECT_TRUE(contains_text(texts, "first question"));
    EXPECT_TRUE(contains_text(texts, "第一轮的回答"));
    EXPECT_TRUE(contains_text(texts, "second question"));
    // The continued task may still change files: the sandbox Codex states last in each
    // request is the one it runs the turn with.
    EXPECT_EQ(stated_sandbox(requests[0]), "workspace-write");
    EXPECT_EQ(stated_sandbox(requests[1]), "workspace-write");

    // A new model forgets every conversation.
    service->set_model("gpt-5-codex");
    // Changing the model drops every stored session.
    EXPECT_FALSE(service->session("desktop"));
}

// The session id is shaped like a real thread id but unknown to Codex. Resuming it fails, the
// context builder is asked once with that id and the runtime, and a new conversation starts with
// the fallback prompt.
TEST_F(RealCodexTest, UnknownSessionFallsBackToANewConversationWithContext) {
    std::atomic<int> context_calls{0};
    auto service = make_service(
        {.chinese_mode = false,
         .context_builder = [&](const std::string& session, const std::string& runtime) {
             ++context_calls;
             EXPECT_EQ(runtime, "codex");
             return "用户：" + session;
         }});
    const std::string stale = "01a00000-0000-7000-8000-000000000000";
    Replies replies;
    Task task = service->submit("cloud", "继续", workspace.string(), replies.callback(), {}, stale);
    Task done = watcher.wait_final(task.id);
    ASSERT_EQ(done.status, STATUS_DONE) << done.output;
    EXPECT_TRUE(watcher.logged("WARN 旧对话无法直接继续，已自动改用兼容方式处理"));
    EXPECT_EQ(context_calls.load(), 1);

    auto requests = server.response_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(contains_text(test::input_texts(requests[0].json()),
                              CodexService::_fallback_prompt("用户：" + stale, "继续")));
    auto session = service->session("cloud");
    ASSERT_TRUE(session);
    // The channel keeps the new conversation's id, not the stale one.
    EXPECT_NE(*session, stale);
    EXPECT_EQ(replies.values().size(), 1u);
}

TEST_F(RealCodexTest, SessionIdThatLooksLikeAnOptionIsTakenAsAnId) {
    // "--last" read as Codex's own option would continue the newest conversation instead.
    auto service = make_service({.chinese_mode = false});
    Task first = service->submit("desktop", "first question", workspace.string());
    ASSERT_EQ(watcher.wait_final(first.id).status, STATUS_DONE);
    const auto first_thread = service->session("desktop");
    ASSERT_TRUE(first_thread);

    // The sixth argument is the session to continue; "--last" must reach Codex as an id.
    Task job = service->submit("cloud", "second question", workspace.string(), {}, {},
                               std::string("--last"));
    ASSERT_EQ(watcher.wait_final(job.id).status, STATUS_DONE);
    auto requests = server.response_requests();
    ASSERT_FALSE(requests.empty());
    auto texts = test::input_texts(requests.back().json());
    EXPECT_TRUE(contains_text(texts, "second question"));
    // The first conversation's text is absent, so no earlier thread was continued.
    EXPECT_FALSE(contains_text(texts, "first question"));
    EXPECT_NE(service->session("cloud"), first_thread);
}

TEST_F(RealCodexTest, StopCurrentDuringASlowAnswerFailsWithoutFallback) {
    auto service = make_service();
    // The warm-up gives "desktop" a session, so the slow task runs as a continuation.
    Task first = service->submit("desktop", "warm up", workspace.string());
    ASSERT_EQ(watcher.wait_final(first.id).status, STATUS_DONE);

    test::FakeReply slow;
    slow.delay = 60s;
    server.set_default_reply(slow);
    Task task = service->submit("desktop", "slow one", workspace.string());
    // Two requests mean the slow run is waiting on its answer, held for 60 s.
    ASSERT_TRUE(server.wait_for_response_requests(2, 30s));
    EXPECT_TRUE(service->stop_current());
    Task done = watcher.wait_final(task.id, 20s);
    EXPECT_EQ(done.status, STATUS_FAILED);
    // The stopped run was a continuation, yet it is not redone as a new conversation.
    ASSERT_NO_FATAL_FAILURE(drain(*service));
    const auto requests = server.response_requests();
    // Warm-up, the stopped run and the marker: no fourth request for a fallback.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(contains_text(test::input_texts(requests[2].json()),
                              std::string(CHINESE_MODE_INSTRUCTION) + "\n\nmarker task"))
        << "the third request is the marker's, not a redo of the stopped run";
    EXPECT_FALSE(watcher.logged("WARN 旧对话无法直接继续，已自动改用兼容方式处理"));
    // With nothing running, stop_current reports false.
    EXPECT_FALSE(service->stop_current());
}

TEST_F(RealCodexTest, StopTaskOnAQueuedTaskStartsNothingAndSendsNoReply) {
    test::FakeReply slow;
    slow.delay = 60s;
    server.set_default_reply(slow);
    auto service = make_service();
    Replies replies;
    std::atomic<int> results{0};
    // The first task holds the worker for 60 s, so the second one stays queued.
    Task running = service->submit("qq", "long", workspace.string());
    Task queued =
        service->submit("qq", "never", workspace.string(), replies.callback(), [&](const Task& t) {
            ++results;
            EXPECT_EQ(t.status, STATUS_STOPPED);
        });
    ASSERT_TRUE(server.wait_for_response_requests(1, 30s));
    // The queued task is stopped before it ever starts. An unknown id is refused, and the running
    // task is stopped too.
    EXPECT_TRUE(service->stop_task(queued.id));
    EXPECT_FALSE(service->stop_task("nope"));
    EXPECT_TRUE(service->stop_task(running.id));

    Task stopped_running = watcher.wait_final(running.id, 20s);
    EXPECT_EQ(stopped_running.status, STATUS_STOPPED);
    Task stopped = watcher.wait_final(queued.id, 20s);
    EXPECT_EQ(stopped.status, STATUS_STOPPED);
    EXPECT_EQ(stopped.output, "任务已停止");
    // The result callback follows the final task change on the worker thread.
    ASSERT_NO_FATAL_FAILURE(drain(*service));
    EXPECT_EQ(results.load(), 1);
    EXPECT_TRUE(replies.values().empty());
    // Two requests: the running task and the marker's. The stopped queued task never reached the
    // endpoint.
    EXPECT_EQ(server.response_requests().size(), 2u) << "only the running task and the marker";
    // Newest first.
    auto tasks = service->list_tasks();
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_EQ(tasks[1].id, queued.id);
    EXPECT_EQ(tasks[2].id, running.id);
}

TEST_F(RealCodexTest, NoCodexOnThePath) {
    test::TempDir empty;
    // PATH is replaced after the fixture set it, so no codex is found anywhere.
    test::ScopedEnv no_codex("PATH", empty.path().string());
    auto service = make_service();
    Replies replies;
    Task task = service->submit("wechat", "hi", workspace.string(), replies.callback());
    Task done = watcher.wait_final(task.id);
    EXPECT_EQ(done.status, STATUS_FAILED);
    EXPECT_EQ(done.output, "未找到 Codex CLI");
    ASSERT_TRUE(replies.wait_for_count(1, 10s));
    EXPECT_EQ(replies.values(), std::vector<std::string>{"QuenmoralAI：未找到 Codex CLI"});
}

TEST_F(RealCodexTest, DeletedProjectFolderFailsWithoutReply) {
    auto service = make_service();
    Replies replies;
    // The folder was never created. The task fails before any request, and no reply is sent.
    Task task = service->submit("feishu", "hi", (dir / "gone").string(), replies.callback());
    Task done = watcher.wait_final(task.id);
    EXPECT_EQ(done.status, STATUS_FAILED);
    EXPECT_EQ(done.output, "项目文件夹已经移动或删除，请重新选择项目。");
    EXPECT_TRUE(replies.values().empty());
    EXPECT_TRUE(server.response_requests().empty());
}

TEST_F(RealCodexTest, PromptReachesTheEndpointByteForByte) {
    // Shell quoting, command substitution, CRLF, a tab and text that looks like an option. The
    // test requires it to arrive unchanged as one input text.
    const std::string prompt =
        "\"quoted\" 'single' $(rm -rf /) `id` & | < > ^ % ; *\r\nsecond line\n第三行：中文！\t-c "
        "x=y";
    auto service = make_service({.chinese_mode = false});
    Task task = service->submit("remote", prompt, workspace.string());
    ASSERT_EQ(watcher.wait_final(task.id).status, STATUS_DONE);
    auto requests = server.response_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(contains_text(test::input_texts(requests[0].json()), prompt));
}

TEST_F(RealCodexTest, CodexPlusThatCannotStartOnlyWarns) {
    // CODEX_PLUS_PATH names a file that does not exist, so the other runtime's interface cannot
    // start.
    test::ScopedEnv no_plus("CODEX_PLUS_PATH", (dir / "missing.exe").string());
    auto service = make_service({.runtime = "Codex++"});
    Task task = service->submit("desktop", "hi", workspace.string());
    // The runtime name "Codex++" is stored as "codex_plus" on the task.
    EXPECT_EQ(task.runtime, "codex_plus");
    ASSERT_EQ(watcher.wait_final(task.id).status, STATUS_DONE);
    bool warned = false;
    for (const auto& line : watcher.logs()) {
        // rfind at position 0 tests whether the log line starts with the warning prefix, which is
        // followed by text that varies.
        warned |= line.rfind("WARN Codex++ 界面暂未启动，任务仍会写入其共享项目记录：", 0) == 0;
    }
    EXPECT_TRUE(warned);
    // The session is stored under the codex_plus runtime only.
    EXPECT_TRUE(service->session("desktop", "codex_plus"));
    EXPECT_FALSE(service->session("desktop", "codex"));
}

// ---- progress of a running task ----

namespace progress {

// Relative to the source tree, as read through test::source_dir().
constexpr const char* FIXTURE = "tests/peers/recorded/codex-0.169-exec-events.jsonl";
// A shell heredoc carrying a patch that adds notes.txt with one line.
constexpr const char* NEW_FILE_PATCH =
    "apply_patch <<'EOF'\n*** Begin Patch\n*** Add File: notes.txt\n+记录\n*** End Patch\nEOF\n";

// The fake model's run that the fixture holds: it thinks, says what it will do (naming a local
// file and showing code), lists the project, adds a file, searches the web, runs a command that
// fails and one that names a password, then answers.
void queue_recorded_run(test::FakeResponsesServer& server) {
    // Builds a reply with no text, only the given output items, so the CLI acts on them and asks
    // again.
    const auto calls = [](std::vector<nlohmann::json> items) {
        test::FakeReply reply;
        reply.text = "";
        reply.items = std::move(items);
        return reply;
    };
    // Five replies are consumed in order, one per request the CLI makes while working through the
    // run.
    server.queue_reply(
        calls({test::reasoning_item("rs_1", "**Looking at the project** I will list the files."),
               test::message_item("msg_plan",
                                  "我先看看 /home/dev/项目/app.py 附近有哪些文件：\n```sh\nls "
                                  "-a\n```"),
               test::shell_call("call_1", "ls -a")}));
    server.queue_reply(calls({test::shell_call("call_2", NEW_FILE_PATCH)}));
    server.queue_reply(calls({test::web_search_item("ws_1", "python 教程"),
                              test::shell_call("call_3", "cat missing.txt")}));
    server.queue_reply(calls({test::shell_call("call_4", "echo password=hunter2-secret-value")}));
    test::FakeReply answer;
    answer.text = "已经整理好了：新增了 notes.txt。";
    server.queue_reply(answer);
}

// Each event's kind ("item.started command_execution") and the step it stands for.
std::vector<std::pair<std::string, std::optional<std::string>>> steps_of(
    const std::vector<std::string>& lines, const StepWording& wording) {
    std::vector<std::pair<std::string, std::optional<std::string>>> steps;
    for (const std::string& line : lines) {
        // Every line is parsed as JSON; a non-JSON line in the fixture would throw here.
        const auto event = nlohmann::json::parse(line);
        std::string kind = event.value("type", "");
        // Events that carry an item append its type to the event type.
        if (event.contains("item"))
            kind += " " + event["item"].value("type", "");
        steps.emplace_back(kind, wording.step(event));
    }
    return steps;
}

}  // namespace progress

// The fixture of the step table is what the pinned CLI prints for the scripted run. With
// QM_RECORD_CODEX_EVENTS=<file> the lines are written there, to record the fixture anew.
TEST_F(RealCodexTest, RecordedEventLinesAreWhatTheCliPrints) {
    // The CLI is started directly with the service's own arguments and environment, bypassing the
    // worker, so its raw stdout lines can be captured.
    progress::queue_recorded_run(server);
    auto service = make_service({.chinese_mode = false});
    const platform::LaunchSpec spec{test::peers_bin_dir() / "codex",
                                    service->_arguments({}, std::nullopt, "整理一下项目"),
                                    service->_environment("codex"), workspace};
    auto child = platform::ChildProcess::start(spec);
    std::vector<std::string> events;
    std::string line;
    while (child->read_line(line)) {
        // Lines that are not JSON objects are dropped; parse without exceptions returns a
        // discarded value for them.
        if (nlohmann::json::parse(line, nullptr, false).is_object())
            events.push_back(line);
    }
    // A zero exit and the new file show that the whole scripted run, patch included, completed.
    ASSERT_EQ(child->wait(), 0);
    EXPECT_TRUE(fs::exists(workspace / "notes.txt")) << "the patch was not applied";
    if (const auto target = platform::get_env("QM_RECORD_CODEX_EVENTS")) {
        std::string recorded;
        for (const auto& event : events)
            recorded += event + "\n";
        test::write_text(*target, recorded);
    }

    std::vector<std::string> fixture;
    // The checked-in fixture is split into lines the same way as the live output.
    std::istringstream stream(test::read_text(test::source_dir() / progress::FIXTURE));
    while (std::getline(stream, line))
        fixture.push_back(line);
    // Both sides are worded with the same secret values from the launch environment. Only event
    // kinds and worded steps are compared, not the raw lines.
    const StepWording wording(secret_values(spec.environment));
    EXPECT_EQ(progress::steps_of(events, wording), progress::steps_of(fixture, wording));
}

TEST_F(RealCodexTest, ProgressShowsTheCommandBeforeTheAnswerAndEndsWithTheTask) {
    // The answer waits until the command step has been seen.
    test::queue_command_run(server, "ls -a", "项目里有两个文件。", true);

    // after_final records whether the task had already reached a final status when the progress
    // callback ran.
    struct Update {
        TaskProgress progress;
        bool after_final = false;  // the task's final change had already arrived
    };
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Update> updates;
    // The callback runs on the service's thread. It reads the watcher's history, then appends
    // under the mutex and wakes the waiter.
    auto service = make_service({.on_progress = [&](const TaskProgress& progress) {
        const auto history = watcher.history(progress.task_id);
        const bool after_final = !history.empty() && is_final_status(history.back().status);
        {
            std::lock_guard lock(mutex);
            updates.push_back({progress, after_final});
        }
        arrived.notify_all();
    }});
    // Builds a predicate for wait_for. step is copied because the predicate outlives the call that
    // made it, and updates is read under the mutex held by the caller.
    const auto latest_is = [&](const std::string& step) {
        return [&, step] {
            return !updates.empty() && !updates.back().progress.steps.empty() &&
                   updates.back().progress.steps.back() == step;
        };
    };

    Task task = service->submit("desktop", "看看项目", workspace.string());
    {
        std::unique_lock lock(mutex);
        // The held answer cannot arrive before this step shows, so the wait has no race with the
        // end of the task.
        ASSERT_TRUE(arrived.wait_for(lock, 60s, latest_is("正在运行命令：ls -a")));
    }
    // The gateway's view while it runs: the same steps.
    const auto running = service->progress(task.id);
    ASSERT_TRUE(running);
    EXPECT_EQ(running->steps.back(), "正在运行命令：ls -a");
    // At least the start step and the command step.
    EXPECT_GE(running->step_count, 2);
    server.release_held();

    Task done = watcher.wait_final(task.id);
    ASSERT_EQ(done.status, STATUS_DONE) << done.output;
    EXPECT_EQ(done.output, "项目里有两个文件。");
    // Once the task has ended, its progress is gone.
    EXPECT_FALSE(service->progress(task.id)) << "progress is kept only while the task runs";
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(latest_is("项目里有两个文件。")()) << "the last change was not delivered";
        const TaskProgress& last = updates.back().progress;
        EXPECT_EQ(last.task_id, task.id);
        // step_count matches the number of steps, and the command step was not repeated by later
        // updates.
        EXPECT_EQ(last.step_count, static_cast<long long>(last.steps.size()));
        EXPECT_EQ(std::count(last.steps.begin(), last.steps.end(), "正在运行命令：ls -a"), 1);
    }

    // A later task has run to its end: nothing about the first one came after its outcome.
    Task next = service->submit("desktop", "再看看", workspace.string());
    ASSERT_TRUE(is_final_status(watcher.wait_final(next.id).status));
    std::lock_guard lock(mutex);
    for (const Update& update : updates)
        EXPECT_FALSE(update.after_final) << update.progress.task_id;
}

TEST_F(RealCodexTest, GatewayAnswersTheProgressOfTheRunningTask) {
    test::queue_command_run(server, "ls -a", "看过了。", true);
    auto service = make_service();
    // Port 0 lets the system choose a free port. state.port carries the one bound.
    AppSettings settings{default_settings_values(), dir / "config.json"};
    settings.remote_host = "127.0.0.1";
    settings.remote_port = 0;
    settings.workspace = workspace.string();
    settings.allowed_workspaces = {workspace.string()};
    AuditStore audit{dir / "data" / "audit.db"};
    RemoteGateway gateway(*service, settings, audit, LogCallback{});
    const GatewayState state = gateway.start();
    // Pairing with the gateway's own code returns the token used as bearer in every later request.
    const auto paired = test::raw_http(
        state.port, test::request_bytes("POST", "/api/v1/pair", std::nullopt,
                                        nlohmann::json{{"code", state.pairing_code}}.dump()));
    ASSERT_EQ(paired.status, 200) << paired.body;
    const std::string bearer = "Bearer " + nlohmann::json::parse(paired.body).value("token", "");
    const auto get_progress = [&](const std::string& id) {
        return test::raw_http(
            state.port, test::request_bytes("GET", "/api/v1/tasks/" + id + "/progress", bearer));
    };

    const auto submitted = test::raw_http(
        state.port,
        test::request_bytes("POST", "/api/v1/tasks", bearer, R"({"prompt":"看看项目"})"));
    // 202 means the task was accepted; its id is in the body.
    ASSERT_EQ(submitted.status, 202) << submitted.body;
    const std::string id = nlohmann::json::parse(submitted.body).value("id", "");
    // The command has run once Codex asks again; its step may still be on its way.
    ASSERT_TRUE(server.wait_for_response_requests(2, 60s));
    test::RawResponse reply;
    nlohmann::json body;
    // Polls every 20 ms for up to 10 s. It also stops on an error status or a non-object body, so
    // the assertions below report what came back.
    ASSERT_TRUE(test::poll_until(
        [&] {
            reply = get_progress(id);
            body = nlohmann::json::parse(reply.body, nullptr, false);
            return reply.status != 200 || !body.is_object() ||
                   (!body["steps"].empty() && body["steps"].back() == "正在运行命令：ls -a");
        },
        10s, 20ms))
        << body;
    ASSERT_EQ(reply.status, 200) << reply.body;
    ASSERT_EQ(reply.header("content-type"), "application/json; charset=utf-8");
    // Exactly two steps, and the body has no keys beyond steps and elapsed_seconds.
    EXPECT_EQ(body["steps"], nlohmann::json::array({"开始处理任务", "正在运行命令：ls -a"}));
    ASSERT_TRUE(body["elapsed_seconds"].is_number_integer()) << body;
    EXPECT_GE(body["elapsed_seconds"].get<long long>(), 0);
    EXPECT_EQ(body.size(), 2u) << body;

    server.release_held();
    ASSERT_EQ(watcher.wait_final(id).status, STATUS_DONE);
    // After the task ends the endpoint still answers 200, with no steps and 0 seconds.
    const auto ended = get_progress(id);
    EXPECT_EQ(ended.status, 200);
    EXPECT_EQ(nlohmann::json::parse(ended.body),
              (nlohmann::json{{"steps", nlohmann::json::array()}, {"elapsed_seconds", 0}}));
}

// ---- what the CLI recorded, read back ----

class RecordedConversationTest : public RealCodexTest {
  protected:
    // Two exchanges of one channel, as the real CLI records them.
    std::string talk_twice(CodexService& service, const std::string& channel) {
        // Each answer is queued just before its prompt is submitted, and each task must end before
        // the next begins. The result is the channel's thread, or "" if none.
        for (const auto& [prompt, answer] : EXCHANGES) {
            test::FakeReply reply;
            reply.text = answer;
            server.queue_reply(reply);
            Task task = service.submit(channel, prompt, workspace.string());
            EXPECT_EQ(watcher.wait_final(task.id).status, STATUS_DONE);
        }
        return service.session(channel).value_or("");
    }

    // The first exchange carries markup characters and a code block, which the readers must clean
    // as CONTEXT shows.
    static inline const std::vector<std::pair<std::string, std::string>> EXCHANGES{
        {"第一个问题 <b>&", "第一轮：看 `a.py`\n```\nprint(1)\n```"},
        {"第二个问题", "第二轮的回答"},
    };
    // The history and context read from those files cover the endpoint's answers cleaned.
    static inline const std::string CONTEXT =
        "用户：第一个问题 <b>&\n\nCodex：第一轮：看 a.py\n（代码或技术内容已隐藏）\n\n"
        "用户：第二个问题\n\nCodex：第二轮的回答";

    // The readers find Codex's folder the way the program does: through the environment.
    test::ScopedEnv home_env{"CODEX_HOME", codex_home.string()};
};

// The CLI's own files are read back. The workspace is compared in its canonical, cleaned form, and
// the project is named after the folder.
TEST_F(RecordedConversationTest, CatalogAndHistoryReadWhatTheCliWrote) {
    auto service = make_service({.chinese_mode = false});
    const std::string thread = talk_twice(*service, "desktop");
    ASSERT_FALSE(thread.empty());

    const auto catalog = load_codex_catalog();
    ASSERT_EQ(catalog.size(), 1u);
    EXPECT_EQ(catalog[0].thread_id, thread);
    EXPECT_EQ(catalog[0].workspace, _clean_path(platform::path_to_utf8(fs::canonical(workspace))));
    EXPECT_TRUE(catalog[0].workspace_exists);
    EXPECT_EQ(catalog[0].title, "第一个问题 <b>&");
    EXPECT_GT(catalog[0].updated_at, 0);
    const auto projects = group_projects(catalog);
    ASSERT_EQ(projects.size(), 1u);
    EXPECT_EQ(projects[0].name, "项目 one");

    const auto messages = load_conversation_messages(thread);
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[1].role, "assistant");
    EXPECT_EQ(messages[3].content, "第二轮的回答");
    EXPECT_EQ(build_resume_context(thread), CONTEXT);
}

TEST_F(RecordedConversationTest, FailedResumeCarriesTheRecordedConversation) {
    auto service = make_service({.chinese_mode = false});
    Replies replies;
    const std::string thread = talk_twice(*service, "feishu");
    ASSERT_FALSE(thread.empty());

    // Codex refuses to resume a rollout that does not start with its session metadata ("does
    // not start with session metadata", exit 1, before any request), while the state row and
    // every message record stay in place: resuming fails, the history stays readable.
    const auto rollout = _rollout_path(thread, "codex");
    ASSERT_TRUE(rollout);
    const std::string content = test::read_text(*rollout);
    // The rollout's first line is its session_meta record.
    ASSERT_TRUE(content.starts_with("{\"timestamp\"") &&
                content.find("session_meta") < content.find('\n'));
    // Dropping that first line leaves the state row and every message in place, so the context
    // still reads back in full.
    test::write_text(*rollout, content.substr(content.find('\n') + 1));
    ASSERT_EQ(build_resume_context(thread), CONTEXT);

    Task third = service->submit("feishu", "第三个问题", workspace.string(), replies.callback());
    Task done = watcher.wait_final(third.id);
    ASSERT_EQ(done.status, STATUS_DONE) << done.output;
    EXPECT_TRUE(watcher.logged("WARN 旧对话无法直接继续，已自动改用兼容方式处理"));

    const auto requests = server.response_requests();
    // Two exchanges and one fallback: the failed resume sent nothing.
    ASSERT_EQ(requests.size(), 3u) << "the failed resume reached the endpoint";
    EXPECT_TRUE(contains_text(test::input_texts(requests[2].json()),
                              CodexService::_fallback_prompt(CONTEXT, "第三个问题")));
    const auto session = service->session("feishu");
    ASSERT_TRUE(session);
    EXPECT_NE(*session, thread);
    ASSERT_TRUE(replies.wait_for_count(1, 10s));
    EXPECT_EQ(replies.values(), std::vector<std::string>{"QuenmoralAI：" + done.output});
    // The new conversation is Codex's own, with the fallback prompt as its first request.
    const auto catalog = load_codex_catalog();
    // The fallback made a second conversation, listed first as the newest.
    ASSERT_EQ(catalog.size(), 2u);
    EXPECT_EQ(catalog[0].thread_id, *session);
}

}  // namespace
}  // namespace qm
