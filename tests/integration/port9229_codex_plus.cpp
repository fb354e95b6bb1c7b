// Starting Codex++: the desktop app must offer its debug port 9229 first. These tests use
// the real port and take it in turn with every other port9229_ test.
#include <gtest/gtest.h>

#include "core/codex_runtime.h"
#include "platform/tcp_probe.h"
#include "runtime_stand_in.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class CodexPlusStartTest : public testing::Test {
  protected:
    // root_ is the canonical temp folder, so the paths the launched programs report compare equal
    // to the paths built here even if the temp folder sits behind a symlink.
    CodexPlusStartTest() : root_(fs::canonical(temp_.path())) {}

    void SetUp() override {
        ASSERT_FALSE(platform::tcp_port_open("127.0.0.1", CODEX_DEBUG_PORT, 200ms))
            << "127.0.0.1:9229 is already taken by another program; these tests need it free";
        // Both programs are installed before each test. When run, each appends its argv, chosen
        // environment variables and debug port state to record_.
        test::install_stand_in(desktop_);
        test::install_stand_in(plus_);
    }

    void TearDown() override {
        // Ends every process whose executable lies under root_, including the app the manager
        // launched detached.
        test::end_processes_under(root_);
        // The next test starts from a closed port.
        EXPECT_TRUE(test::poll_until(
            [] { return !platform::tcp_port_open("127.0.0.1", CODEX_DEBUG_PORT, 100ms); }, 5s))
            << "127.0.0.1:9229 stayed open after the stand-ins ended";
    }

    RuntimeManagerOptions options() const { return test::isolated_runtime_options(root_); }

    test::TempDir temp_{"qm-port9229"};
    fs::path root_;
    // The desktop app's executable sits in a packaged-app folder layout inside root_.
    fs::path desktop_ =
        root_ / "WindowsApps/OpenAI.Codex_26.415.0.0_x64__2p2nqsd0c76g0/app/ChatGPT.exe";
    fs::path plus_ = root_ / "Codex++/codex-plus-plus.exe";
    fs::path record_ = root_ / "records.txt";
    test::ScopedEnv record_env_{"QM_STAND_IN_RECORD", record_.string()};
    // Names the variables the launched programs copy into their records; the env.at checks read
    // these.
    test::ScopedEnv recorded_{"QM_STAND_IN_RECORD_ENV", "CODEX_HOME,QUENMORAL_CODEX_API_KEY"};
    // Points the manager at the plus program. The next line gives that program a home apart from
    // the app's, which is checked in records[1].
    test::ScopedEnv plus_path_{"CODEX_PLUS_PATH", plus_.string()};
    test::ScopedEnv plus_home_{"CODEX_PLUS_CODEX_HOME", (root_ / "plus-home").string()};
    // PATH holds only a folder under root_, so no program installed on the host can be found
    // through it.
    test::ScopedEnv path_{"PATH", (root_ / "path").string()};
};

TEST_F(CodexPlusStartTest, WithTheAppClosedStartsItWithTheDebugPortThenCodexPlus) {
    // The app opens its port a little after it starts; Codex++ must wait for it.
    test::ScopedEnv slow("QM_STAND_IN_CHATGPT_LISTEN_DELAY_MS", "700");
    // One call must start the app with the debug port, wait through its 700 ms listen delay, then
    // start the plus program with the caller's key.
    const RuntimeStatus status = CodexRuntimeManager(options()).ensure_started(
        "codex_plus", {{"QUENMORAL_CODEX_API_KEY", "sk-plus"}});
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.detail, "Codex++ 增强层正在运行");
    EXPECT_EQ(status.executable, plus_.string());

    const auto records = test::wait_for_records(record_, 2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].argv,
              (std::vector<std::string>{desktop_.string(), "--remote-debugging-port=9229",
                                        "--remote-allow-origins=http://127.0.0.1:9229"}));
    // The app gets the home the manager uses for the plain codex runtime, while the plus program
    // keeps CODEX_PLUS_CODEX_HOME.
    EXPECT_EQ(records[0].env.at("CODEX_HOME"), codex_home("codex").string());
    EXPECT_EQ(records[1].argv, (std::vector<std::string>{plus_.string(), "--debug-port", "9229",
                                                         "--helper-port", "57321"}));
    // The plus program notes at start whether the port was open, so "yes" shows the manager waited
    // for the delayed listener.
    EXPECT_EQ(records[1].debug_port_open, "yes") << "Codex++ started before the port opened";
    EXPECT_EQ(records[1].env.at("CODEX_HOME"), (root_ / "plus-home").string());
    EXPECT_EQ(records[1].env.at("QUENMORAL_CODEX_API_KEY"), "sk-plus");
    // A fresh manager also reports the codex runtime as running, so status is read from the system
    // rather than from the manager that started it.
    EXPECT_TRUE(CodexRuntimeManager(options()).status("codex").running);
}

TEST_F(CodexPlusStartTest, AppOpenWithoutDebugPortIsRefused) {
    // The app already runs without the debug flag, so its port stays closed and the manager must
    // refuse rather than restart it.
    const auto app = test::start_stand_in(desktop_, record_);
    try {
        CodexRuntimeManager(options()).ensure_started("codex_plus");
        FAIL() << "start should be refused";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "Codex 已打开但未启用 Codex++ 调试连接，请先使用QuenmoralAI重启 Codex++");
    }
    EXPECT_TRUE(platform::process_running(app));
    // The app's own record is the only one, so neither the plus program nor a second app was
    // started.
    EXPECT_EQ(test::read_records(record_).size(), 1u) << "nothing else may be launched";
}

TEST_F(CodexPlusStartTest, PortThatNeverOpensTimesOutAndLeavesTheAppRunning) {
    // A 60 s listen delay against an 800 ms port_timeout makes waiting for the port the step that
    // fails.
    test::ScopedEnv never("QM_STAND_IN_CHATGPT_LISTEN_DELAY_MS", "60000");
    auto o = options();
    o.port_timeout = 800ms;
    try {
        CodexRuntimeManager(o).ensure_started("codex_plus");
        FAIL() << "start should time out";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Codex++ 调试连接启动超时");
    }
    const auto records = test::read_records(record_);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].program_name(), "ChatGPT.exe");
    // After the timeout the app the manager launched is still alive, and the plus program was
    // never started.
    EXPECT_TRUE(test::live_process(records[0].pid));
}

TEST_F(CodexPlusStartTest, CodexPlusThatEndsAtOnceTimesOut) {
    // The plus program exits at once, so the 800 ms start_timeout expires while waiting for it to
    // be running.
    test::install_vanishing_program(plus_);
    auto o = options();
    o.start_timeout = 800ms;
    try {
        CodexRuntimeManager(o).ensure_started("codex_plus");
        FAIL() << "start should time out";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Codex++ 启动超时");
    }
    // Both the app and the short-lived plus program were launched before the timeout.
    EXPECT_EQ(test::wait_for_records(record_, 2).size(), 2u);
}

TEST_F(CodexPlusStartTest, RestartRelaunchesOnlyCodexPlusBesideARunningApp) {
    // A running setup: the app with its debug flag and an older plus process beside it.
    const auto app = test::start_stand_in(desktop_, record_, {"--remote-debugging-port=9229"});
    ASSERT_TRUE(test::poll_until(
        [] { return platform::tcp_port_open("127.0.0.1", CODEX_DEBUG_PORT, 100ms); }, 10s))
        << "the app never opened its debug port";
    const auto plus_before = test::start_stand_in(plus_, record_);

    // Restart must end the old plus process and start a new one without touching the app.
    const RuntimeStatus status = CodexRuntimeManager(options()).restart("codex_plus");
    EXPECT_TRUE(status.running);
    EXPECT_TRUE(platform::process_running(app));
    EXPECT_FALSE(platform::process_running(plus_before));

    const auto records = test::wait_for_records(record_, 3);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[2].program_name(), "codex-plus-plus.exe");
    // Three records: app, old plus, new plus. Exactly one is the app, so no second app was
    // launched.
    EXPECT_EQ(test::records_named(records, "ChatGPT.exe").size(), 1u);
}

}  // namespace
}  // namespace qm
