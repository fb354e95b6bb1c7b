// The runtime manager against real processes: stand-ins named like the desktop app and
// Codex++ run from temporary folders and are found, counted, started and stopped.
#include "core/codex_runtime.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime_stand_in.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::StandInRecord;

// The package folder name used to build the desktop path; runtime detection looks for this kind of
// folder in the path.
constexpr const char* kPackage = "OpenAI.Codex_26.415.1938.0_x64__2p2nqsd0c76g0";

class RuntimeManagerTest : public testing::Test {
  protected:
    RuntimeManagerTest() : root_(fs::canonical(temp_.path())) {
        fs::create_directories(root_ / "path");
    }

    void TearDown() override { test::end_processes_under(root_); }

    // Short poll and restart pauses keep the tests fast, while the 5s start timeout leaves room
    // for slow launches.
    RuntimeManagerOptions options() const {
        RuntimeManagerOptions o = test::isolated_runtime_options(root_);
        o.start_timeout = 5s;
        o.poll_interval = 50ms;
        o.restart_pause = 50ms;
        return o;
    }

    // The desktop program sits under WindowsApps/<package>/app, the layout that marks it as the
    // desktop app.
    fs::path desktop_path() const {
        return root_ / "WindowsApps" / kPackage / "app" / "ChatGPT.exe";
    }
    fs::path install_desktop() const { return test::install_stand_in(desktop_path()); }
    // Each copy gets its own folder under the test root, so copies can be told apart by path
    // alone.
    fs::path install_plus(const std::string& copy) const {
        return test::install_stand_in(root_ / copy / "codex-plus-plus.exe");
    }
    void install_cli() const {
        test::write_text(test::isolated_cli_bin(root_) / "0.130.0/codex.exe", "cli");
    }

    // Starts a program that writes its argv, cwd and selected environment to record_.
    platform::ProcessInfo start(const fs::path& program, const std::vector<std::string>& args = {},
                                const platform::Environment& extra = {}) {
        return test::start_stand_in(program, record_, args, extra);
    }

    test::TempDir temp_{"qm-runtime"};
    fs::path root_;
    fs::path record_ = root_ / "records.txt";
    test::ScopedEnv path_{"PATH", (root_ / "path").string()};
    test::ScopedEnv record_env_{"QM_STAND_IN_RECORD", record_.string()};
    // Lists the environment variables each launched program writes to its record, which the launch
    // test reads back.
    test::ScopedEnv recorded_{"QM_STAND_IN_RECORD_ENV",
                              "CODEX_HOME,QUENMORAL_CODEX_API_KEY,QM_MARK"};
    test::ScopedEnv plus_path_{"CODEX_PLUS_PATH", std::nullopt};
};

// ---- status ----

enum class Exe { none, desktop, plus };

struct Expected {
    bool available;
    bool running;
    Exe executable;
    const char* detail;
};

// Five setup flags, then the expected status of each runtime.
struct StatusCase {
    const char* name;
    bool cli, desktop_installed, desktop_running, plus_installed, plus_running;
    Expected codex, plus;
};

class RuntimeStatusTest : public RuntimeManagerTest,
                          public testing::WithParamInterface<StatusCase> {};

TEST_P(RuntimeStatusTest, ReportsEachRuntime) {
    const StatusCase& c = GetParam();
    if (c.cli) {
        install_cli();
    }
    if (c.desktop_installed) {
        install_desktop();
    }
    if (c.desktop_running) {
        start(desktop_path());
    }
    std::optional<test::ScopedEnv> plus_variable;
    if (c.plus_installed) {
        plus_variable.emplace("CODEX_PLUS_PATH", install_plus("CodexPlus").string());
    }
    if (c.plus_running) {
        start(root_ / "CodexPlus/codex-plus-plus.exe");
    }

    const CodexRuntimeManager manager(options());
    // all_statuses returns exactly two entries, "codex" first and "codex_plus" second, which the
    // index-based checks rely on.
    const auto statuses = manager.all_statuses();
    ASSERT_EQ(statuses.size(), 2u);
    // Maps the expected executable kind to a path, with "" when no executable is reported.
    const auto path_of = [&](Exe e) {
        return e == Exe::desktop ? desktop_path().string()
               : e == Exe::plus  ? (root_ / "CodexPlus/codex-plus-plus.exe").string()
                                 : std::string();
    };
    // Pairs each reported status with its expectations. Only "codex_plus" shares the native data.
    const struct {
        const RuntimeStatus& status;
        const Expected& expected;
        const char* runtime;
        const char* label;
        bool shares;
    } checks[] = {{statuses[0], c.codex, "codex", "Codex 原生", false},
                  {statuses[1], c.plus, "codex_plus", "Codex++", true}};
    for (const auto& check : checks) {
        SCOPED_TRACE(check.runtime);
        EXPECT_EQ(check.status.runtime, check.runtime);
        EXPECT_EQ(check.status.label, check.label);
        EXPECT_EQ(check.status.available, check.expected.available);
        EXPECT_EQ(check.status.running, check.expected.running);
        EXPECT_EQ(check.status.executable, path_of(check.expected.executable));
        EXPECT_EQ(check.status.detail, check.expected.detail);
        EXPECT_EQ(check.status.shares_native_data, check.shares);
        EXPECT_EQ(check.status.codex_home, codex_home(check.runtime).string());
    }
}

constexpr Expected kNoCodex{false, false, Exe::none, "未安装 Codex"};
constexpr Expected kNoPlus{false, false, Exe::none, "未安装 Codex++"};

// The command-line tool alone makes "codex" available with an empty executable, while the desktop
// install supplies the executable path. The two runtimes are reported independently, so both can
// run at once with separate details.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeStatusTest,
    testing::Values(StatusCase{"nothing_installed", false, false, false, false, false, kNoCodex,
                               kNoPlus},
                    StatusCase{"command_line_tool_only",
                               true,
                               false,
                               false,
                               false,
                               false,
                               {true, false, Exe::none, "已安装，当前未运行"},
                               kNoPlus},
                    StatusCase{"desktop_installed",
                               false,
                               true,
                               false,
                               false,
                               false,
                               {true, false, Exe::desktop, "已安装，当前未运行"},
                               kNoPlus},
                    StatusCase{"desktop_running",
                               true,
                               true,
                               true,
                               false,
                               false,
                               {true, true, Exe::desktop, "Codex 正在运行"},
                               kNoPlus},
                    StatusCase{"codex_plus_installed",
                               false,
                               false,
                               false,
                               true,
                               false,
                               kNoCodex,
                               {true, false, Exe::plus, "已安装，当前未运行"}},
                    StatusCase{"codex_plus_running_alone",
                               false,
                               false,
                               false,
                               true,
                               true,
                               kNoCodex,
                               {true, true, Exe::plus, "Codex++ 增强层正在运行"}},
                    StatusCase{"both_running",
                               false,
                               true,
                               true,
                               true,
                               true,
                               {true, true, Exe::desktop, "Codex 正在运行"},
                               {true, true, Exe::plus, "Codex++ 增强层正在运行"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The fixture clears CODEX_PLUS_PATH, so the running copy must be found through the process table.
// status also accepts "Codex++" as a spelling of the runtime.
TEST_F(RuntimeManagerTest, RunningCodexPlusIsFoundWithoutAnyVariable) {
    const auto program = install_plus("Unlisted");
    start(program);
    const RuntimeStatus status = CodexRuntimeManager(options()).status("Codex++");
    EXPECT_EQ(status.executable, program.string());
    EXPECT_TRUE(status.running);
}

// ---- which programs count as the desktop app ----

struct DesktopCase {
    const char* name;
    const char* program;  // below the test folder
    std::vector<std::string> arguments;
    bool counted;
};

class DesktopProcessTest : public RuntimeManagerTest,
                           public testing::WithParamInterface<DesktopCase> {};

// One rule decides both counting and stopping: stop returns true only when something matched, and
// only a matched process ends.
TEST_P(DesktopProcessTest, CountedAndStoppedOnlyWhenFromTheCodexPackage) {
    const auto program = test::install_stand_in(root_ / GetParam().program);
    const auto process = start(program, GetParam().arguments);
    const CodexRuntimeManager manager(options());

    const RuntimeStatus status = manager.status("codex");
    EXPECT_EQ(status.running, GetParam().counted);
    EXPECT_EQ(status.executable, GetParam().counted ? program.string() : "");
    EXPECT_EQ(manager.stop("codex"), GetParam().counted);
    EXPECT_EQ(platform::process_running(process), !GetParam().counted);
}

// A process counts when its path or a command-line argument holds the package marker and its name
// matches the desktop program, with or without .exe and in any case. Another package or another
// program name in the package does not count.
INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopProcessTest,
    testing::Values(
        DesktopCase{"package_folder", "OpenAI.Codex_1.0_x64__abc/app/ChatGPT.exe", {}, true},
        DesktopCase{"marker_in_command_line_only",
                    "tools/ChatGPT.exe",
                    {"--app-package=C:\\Program Files\\WindowsApps\\OpenAI.Codex_2_x64"},
                    true},
        DesktopCase{"other_chatgpt", "OpenAI.ChatGPT_1.0_x64/app/ChatGPT.exe", {"--flag"}, false},
        DesktopCase{"name_without_exe", "OpenAI.Codex_1.0_x64__abc/app/ChatGPT", {}, true},
        DesktopCase{"name_in_other_case", "openai.codex_1.0/app/chatgpt.EXE", {}, true},
        DesktopCase{"other_program_in_package",
                    "OpenAI.Codex_1.0_x64__abc/app/ChatGPT-helper.exe",
                    {},
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- stopping ----

TEST_F(RuntimeManagerTest, CodexPlusOfAnotherCopyIsNeitherCountedNorStopped) {
    // The variable names copy A while only copy B runs. Processes are matched by the configured
    // executable path, so B is neither reported nor stopped.
    const auto copy_a = install_plus("CopyA");
    const auto copy_b = install_plus("CopyB");
    const auto running_b = start(copy_b);
    test::ScopedEnv variable("CODEX_PLUS_PATH", copy_a.string());
    const CodexRuntimeManager manager(options());

    const RuntimeStatus status = manager.status("codex_plus");
    EXPECT_EQ(status.executable, copy_a.string());
    EXPECT_FALSE(status.running);
    EXPECT_EQ(status.detail, "已安装，当前未运行");
    EXPECT_FALSE(manager.stop("codex_plus"));
    EXPECT_TRUE(platform::process_running(running_b));
}

TEST_F(RuntimeManagerTest, CodexPlusNamedThroughALinkStillCounts) {
    const auto program = install_plus("Real");
    // The variable names the program through a linked folder. Matching resolves the link to the
    // same file the running process uses.
    fs::create_directory_symlink(root_ / "Real", root_ / "Linked");
    test::ScopedEnv variable("CODEX_PLUS_PATH", (root_ / "Linked/codex-plus-plus.exe").string());
    const auto process = start(program);
    const CodexRuntimeManager manager(options());
    EXPECT_TRUE(manager.status("codex_plus").running);
    EXPECT_TRUE(manager.stop("codex_plus"));
    EXPECT_FALSE(platform::process_running(process));
}

TEST_F(RuntimeManagerTest, ProgramsUpdatedOnDiskWhileRunningStillCount) {
    install_desktop();
    test::ScopedEnv variable("CODEX_PLUS_PATH", install_plus("CodexPlus").string());
    const fs::path plus = root_ / "CodexPlus/codex-plus-plus.exe";
    const auto desktop = start(desktop_path());
    const auto running_plus = start(plus);
    // An update puts a new file in place of each; the running programs are the old ones.
    for (const fs::path& program : {desktop_path(), plus}) {
        fs::path next = program;
        next += ".new";
        test::install_stand_in(next);
        fs::rename(next, program);
    }
    const CodexRuntimeManager manager(options());

    const RuntimeStatus plus_status = manager.status("codex_plus");
    EXPECT_TRUE(plus_status.running);
    EXPECT_EQ(plus_status.executable, plus.string());
    const RuntimeStatus codex_status = manager.status("codex");
    EXPECT_TRUE(codex_status.running);
    EXPECT_EQ(codex_status.executable, desktop_path().string());

    EXPECT_TRUE(manager.stop("codex_plus"));
    EXPECT_FALSE(platform::process_running(running_plus));
    EXPECT_TRUE(manager.stop("codex"));
    EXPECT_FALSE(platform::process_running(desktop));
}

TEST_F(RuntimeManagerTest, StopEndsChildrenAndGrandchildren) {
    const auto helper = test::install_stand_in(root_ / "helpers/renderer");
    const auto program = install_plus("CodexPlus");
    // This variable makes the program launch the helper, which launches another. The three records
    // are the program, its child and its grandchild.
    const auto process =
        start(program, {}, {{"QM_STAND_IN_CODEX_PLUS_PLUS_TREE", helper.string()}});
    const auto records = test::wait_for_records(record_, 3);
    ASSERT_EQ(records.size(), 3u);
    std::vector<platform::ProcessInfo> tree{process};
    // Record 0 is the program itself; the rest must be live helper processes, collected so each
    // can be checked after stop.
    for (size_t i = 1; i < records.size(); ++i) {
        auto member = test::live_process(records[i].pid);
        ASSERT_TRUE(member) << "tree member " << i << " is not running";
        EXPECT_EQ(member->executable, helper.string());
        tree.push_back(*member);
    }

    EXPECT_TRUE(CodexRuntimeManager(options()).stop("codex_plus"));
    for (const auto& member : tree) {
        EXPECT_FALSE(platform::process_running(member)) << "pid " << member.pid << " survived";
    }
}

TEST_F(RuntimeManagerTest, EachRuntimeStopsOnlyItsOwnProcesses) {
    install_desktop();
    const auto desktop = start(desktop_path());
    test::ScopedEnv variable("CODEX_PLUS_PATH", install_plus("CodexPlus").string());
    const auto plus = start(root_ / "CodexPlus/codex-plus-plus.exe");
    const CodexRuntimeManager manager(options());

    EXPECT_TRUE(manager.stop("codex_plus"));
    EXPECT_FALSE(platform::process_running(plus));
    EXPECT_TRUE(platform::process_running(desktop));

    // "native" is accepted as another name for the "codex" runtime.
    EXPECT_TRUE(manager.stop("native"));
    EXPECT_FALSE(platform::process_running(desktop));
}

TEST_F(RuntimeManagerTest, StopWithNothingRunningIsFalse) {
    install_desktop();
    test::ScopedEnv variable("CODEX_PLUS_PATH", install_plus("CodexPlus").string());
    const CodexRuntimeManager manager(options());
    EXPECT_FALSE(manager.stop("codex"));
    EXPECT_FALSE(manager.stop("codex_plus"));
    // An unknown runtime id throws instead of returning false.
    EXPECT_THROW(manager.stop("codex-pro"), std::invalid_argument);
}

// ---- starting ----

struct StartFailure {
    const char* name;
    bool cli;
    const char* runtime;
    const char* message;
};

class StartFailureTest : public RuntimeManagerTest,
                         public testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailureTest, ReportsWhatIsMissing) {
    if (GetParam().cli) {
        install_cli();
    }
    const CodexRuntimeManager manager(options());
    try {
        manager.ensure_started(GetParam().runtime);
        FAIL() << "start should fail";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), GetParam().message);
    }
    // A failed start launches nothing, so no program ever wrote a record.
    EXPECT_TRUE(test::read_records(record_).empty());
}

// The command-line tool alone cannot start "codex"; starting needs the desktop app, and the error
// names what is missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailureTest,
    testing::Values(StartFailure{"cli_without_desktop", true, "codex", "未找到 Codex 桌面端"},
                    StartFailure{"nothing", false, "codex", "未安装 Codex"},
                    StartFailure{"no_codex_plus", true, "codex_plus", "未安装 Codex++"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeManagerTest, StartsTheDesktopAppWithTheRuntimesEnvironment) {
    install_desktop();
    test::ScopedEnv mark("QM_MARK", "inherited");
    const CodexRuntimeManager manager(options());
    // The extras add the key. An empty extra value does not override the inherited QM_MARK.
    const RuntimeStatus status = manager.ensure_started(
        "codex", {{"QUENMORAL_CODEX_API_KEY", "sk-test-value"}, {"QM_MARK", ""}});
    EXPECT_TRUE(status.running);
    EXPECT_EQ(status.detail, "Codex 正在运行");

    // Running shows in the process table a moment before the program has written its record.
    const auto records = test::wait_for_records(record_, 1);
    ASSERT_EQ(records.size(), 1u);
    // The app is launched with its path as the only argument, from its own folder, with CODEX_HOME
    // set to the runtime's home.
    EXPECT_EQ(records[0].argv, std::vector<std::string>{desktop_path().string()});
    EXPECT_EQ(records[0].env.at("CODEX_HOME"), codex_home("codex").string());
    EXPECT_EQ(records[0].env.at("QUENMORAL_CODEX_API_KEY"), "sk-test-value");
    EXPECT_EQ(records[0].env.at("QM_MARK"), "inherited");  // an empty extra never blanks
    EXPECT_EQ(records[0].cwd, desktop_path().parent_path().string());

    // Already running: nothing more is launched. A launch returns only once the program
    // runs, so a second one would show in the process table now.
    EXPECT_TRUE(manager.ensure_started("codex").running);
    EXPECT_EQ(test::processes_of(desktop_path()).size(), 1u);
}

TEST_F(RuntimeManagerTest, RunningCodexPlusIsNotStartedAgain) {
    test::ScopedEnv variable("CODEX_PLUS_PATH", install_plus("CodexPlus").string());
    start(root_ / "CodexPlus/codex-plus-plus.exe");
    const RuntimeStatus status = CodexRuntimeManager(options()).ensure_started("codex_plus");
    EXPECT_TRUE(status.running);
    // A launch returns only once the program runs: nothing else runs, nothing is on its way.
    EXPECT_EQ(test::processes_of(root_ / "CodexPlus/codex-plus-plus.exe").size(), 1u);
    EXPECT_TRUE(test::processes_of(desktop_path()).empty());
}

TEST_F(RuntimeManagerTest, AppThatNeverShowsUpTimesOut) {
    // This program writes its record and exits, so it never shows as running. The 600ms timeout
    // then gives the timeout sentence with the runtime label.
    test::install_vanishing_program(desktop_path());
    auto o = options();
    o.start_timeout = 600ms;
    try {
        CodexRuntimeManager(o).ensure_started("codex");
        FAIL() << "start should time out";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Codex 原生 启动超时");
    }
    // The single record shows a launch did happen before the timeout.
    EXPECT_EQ(test::wait_for_records(record_, 1).size(), 1u);
}

TEST_F(RuntimeManagerTest, RestartReplacesTheDesktopApp) {
    install_desktop();
    // The running instance was started with an argument, so the relaunch can be told apart.
    const auto before = start(desktop_path(), {"--remote-debugging-port=0"});
    const RuntimeStatus status = CodexRuntimeManager(options()).restart("codex");
    EXPECT_TRUE(status.running);
    EXPECT_FALSE(platform::process_running(before));

    const auto records = test::wait_for_records(record_, 2);
    ASSERT_EQ(records.size(), 2u);
    // Restart ends the old process and launches a fresh one without the old instance's arguments.
    EXPECT_TRUE(records[1].arguments().empty()) << "restarted without the debug port";
    EXPECT_TRUE(test::live_process(records[1].pid));
}

TEST_F(RuntimeManagerTest, StartedAppKeepsRunningAfterTheStarterIsGone) {
    install_desktop();
    // A child process does the start and exits. _exit skips the atexit handlers and stdio flushing
    // inherited from the test process.
    const pid_t starter = ::fork();
    ASSERT_GE(starter, 0);
    if (starter == 0) {
        try {
            CodexRuntimeManager(options()).ensure_started("codex");
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(starter, &status, 0), starter);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "start failed in the starter";

    // The starter has been reaped: whatever its end sent to the app is pending by now.
    const auto records = test::wait_for_records(record_, 1);
    ASSERT_EQ(records.size(), 1u);
    // The app must outlive its starter and must not have received a signal from the starter's end.
    EXPECT_TRUE(test::alive_and_unsignalled(records[0].pid)) << "the app ends with its starter";
    const RuntimeStatus after = CodexRuntimeManager(options()).status("codex");
    EXPECT_TRUE(after.running);
    const auto app = test::live_process(records[0].pid);
    ASSERT_TRUE(app);
    // The app no longer counts the reaped starter as its parent.
    EXPECT_NE(app->parent_pid, starter);
}

}  // namespace
}  // namespace qm
