// Where the runtime manager looks for the desktop app, Codex++ and the command-line tool.
// (Tests whose file name starts with runtime_ never run beside each other: they read the
// process table, where another test's Codex stand-ins would show.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "core/codex_runtime.h"
#include "integration/runtime_stand_in.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void make_file(const fs::path& path, bool executable = true) {
    test::write_text(path, "#!/bin/sh\n");
    fs::permissions(
        path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

class ScopedCwd {
  public:
    explicit ScopedCwd(const fs::path& to) : previous_(fs::current_path()) { fs::current_path(to); }
    ~ScopedCwd() { fs::current_path(previous_); }

  private:
    fs::path previous_;
};

class RuntimeSearchTest : public testing::Test {
  protected:
    RuntimeSearchTest() : root_(fs::canonical(temp_.path())) {
        fs::create_directories(root_ / "path");
        fs::create_directories(root_ / "local");
    }

    RuntimeManagerOptions options() const { return test::isolated_runtime_options(root_); }

    test::TempDir temp_{"qm-search"};
    fs::path root_;
    test::ScopedEnv path_{"PATH", (root_ / "path").string()};
    test::ScopedEnv local_{"LOCALAPPDATA", (root_ / "local").string()};
    test::ScopedEnv program_files_{"PROGRAMFILES", std::nullopt};
};

struct PackageCase {
    const char* name;
    std::vector<std::pair<std::string, bool>> folders;  // folder, holds app/ChatGPT.exe
    std::string expected_folder;                        // empty: nothing found
};

class DesktopPackageTest : public RuntimeSearchTest,
                           public testing::WithParamInterface<PackageCase> {};

TEST_P(DesktopPackageTest, PicksThePackageFolderThatSortsLast) {
    fs::create_directories(root_ / "WindowsApps");
    for (const auto& [folder, with_app] : GetParam().folders) {
        fs::create_directories(root_ / "WindowsApps" / folder / "app");
        if (with_app) {
            make_file(root_ / "WindowsApps" / folder / "app" / "ChatGPT.exe");
        }
    }
    const std::string expected =
        GetParam().expected_folder.empty()
            ? ""
            : (root_ / "WindowsApps" / GetParam().expected_folder / "app" / "ChatGPT.exe").string();
    EXPECT_EQ(CodexRuntimeManager(options()).native_desktop_executable(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DesktopPackageTest,
    testing::Values(
        // Plain text order: a version starting with 9 beats one starting with 10.
        PackageCase{"text_order",
                    {{"OpenAI.Codex_10.0.1.0_x64__2p2nqsd0c76g0", true},
                     {"OpenAI.Codex_9.2.0.0_x64__2p2nqsd0c76g0", true}},
                    "OpenAI.Codex_9.2.0.0_x64__2p2nqsd0c76g0"},
        PackageCase{"folder_without_app_skipped",
                    {{"OpenAI.Codex_2.0_x64", true}, {"OpenAI.Codex_3.0_x64", false}},
                    "OpenAI.Codex_2.0_x64"},
        PackageCase{"other_packages_ignored",
                    {{"OpenAI.ChatGPT_9.0_x64", true}, {"Microsoft.Codex_9.0", true}},
                    ""},
        PackageCase{"empty_folder", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeSearchTest, DesktopSearchSurvivesAMissingPackagesFolder) {
    EXPECT_EQ(CodexRuntimeManager(options()).native_desktop_executable(), "");
}

TEST_F(RuntimeSearchTest, DesktopVariableWinsOnlyWhenItNamesAFile) {
    make_file(root_ / "WindowsApps/OpenAI.Codex_1_x64/app/ChatGPT.exe");
    const std::string packaged =
        (root_ / "WindowsApps/OpenAI.Codex_1_x64/app/ChatGPT.exe").string();
    make_file(root_ / "elsewhere/ChatGPT.exe");
    fs::create_directories(root_ / "folder.exe");
    const CodexRuntimeManager manager(options());

    struct Case {
        std::optional<std::string> variable;
        std::string expected;
    };
    for (const Case& c : {Case{(root_ / "elsewhere/ChatGPT.exe").string(),
                               (root_ / "elsewhere/ChatGPT.exe").string()},
                          Case{(root_ / "missing/ChatGPT.exe").string(), packaged},
                          Case{(root_ / "folder.exe").string(), packaged},
                          Case{std::string(), packaged}, Case{std::nullopt, packaged}}) {
        test::ScopedEnv variable("CODEX_DESKTOP_PATH", c.variable);
        EXPECT_EQ(manager.native_desktop_executable(), c.expected) << c.variable.value_or("unset");
    }
}

struct CliCase {
    const char* name;
    std::function<void(const fs::path& root)> setup;
    std::string expected;  // relative to the test folder; empty: nothing found
};

class CodexCliTest : public RuntimeSearchTest, public testing::WithParamInterface<CliCase> {};

TEST_P(CodexCliTest, FindsTheToolInUse) {
    GetParam().setup(root_);
    const std::string expected =
        GetParam().expected.empty() ? "" : (root_ / GetParam().expected).string();
    EXPECT_EQ(CodexRuntimeManager::codex_cli_executable(), expected);
}

TEST_F(RuntimeSearchTest, CommandLineToolAloneMakesCodexAvailable) {
    const CodexRuntimeManager manager(options());
    EXPECT_FALSE(manager.status("codex").available);
    make_file(test::isolated_cli_bin(root_) / "0.9/codex.exe");
    const RuntimeStatus status = manager.status("codex");
    EXPECT_TRUE(status.available);
    EXPECT_EQ(status.executable, "");
    EXPECT_EQ(status.detail, "已安装，当前未运行");
}

const fs::path kBin = "local/OpenAI/Codex/bin";

void bundled(const fs::path& root, const char* version, fs::file_time_type::duration age) {
    make_file(root / kBin / version / "codex.exe");
    fs::last_write_time(root / kBin / version / "codex.exe",
                        fs::file_time_type::clock::now() - age);
}

INSTANTIATE_TEST_SUITE_P(Cases, CodexCliTest,
                         testing::Values(CliCase{"newest_bundled_copy",
                                                 [](const fs::path& root) {
                                                     bundled(root, "2.0", 1h);
                                                     bundled(root, "1.0", 1min);
                                                     make_file(root / "path/codex");
                                                 },
                                                 (kBin / "1.0/codex.exe").string()},
                                         CliCase{"only_one_level_below",
                                                 [](const fs::path& root) {
                                                     make_file(root / kBin / "codex.exe");
                                                     make_file(root / kBin / "a/b/codex.exe");
                                                     make_file(root / "path/codex");
                                                 },
                                                 "path/codex"},
                                         CliCase{"search_path_order",
                                                 [](const fs::path& root) {
                                                     make_file(root / "path/codex");
                                                     make_file(root / "path/codex.exe");
                                                     make_file(root / "path/codex.cmd");
                                                 },
                                                 "path/codex.cmd"},
                                         CliCase{"exe_before_bare_name",
                                                 [](const fs::path& root) {
                                                     make_file(root / "path/codex");
                                                     make_file(root / "path/codex.exe");
                                                 },
                                                 "path/codex.exe"},
                                         CliCase{"not_runnable_on_path",
                                                 [](const fs::path& root) {
                                                     make_file(root / "path/codex", false);
                                                 },
                                                 ""},
                                         CliCase{"none", [](const fs::path&) {}, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RuntimeSearchTest, CodexPlusVariableThenCandidatesInOrder) {
    make_file(root_ / "b/codex-plus-plus.exe");
    make_file(root_ / "c/codex-plus-plus.exe");
    make_file(root_ / "chosen/codex-plus-plus.exe");
    auto o = options();
    o.codex_plus_candidates =
        std::vector<fs::path>{root_ / "a/codex-plus-plus.exe", root_ / "b/codex-plus-plus.exe",
                              root_ / "c/codex-plus-plus.exe"};
    const CodexRuntimeManager manager(o);
    EXPECT_EQ(manager.codex_plus_executable(), (root_ / "b/codex-plus-plus.exe").string());
    {
        test::ScopedEnv variable("CODEX_PLUS_PATH",
                                 (root_ / "chosen/codex-plus-plus.exe").string());
        EXPECT_EQ(manager.codex_plus_executable(), (root_ / "chosen/codex-plus-plus.exe").string());
    }
    test::ScopedEnv missing("CODEX_PLUS_PATH", (root_ / "gone/codex-plus-plus.exe").string());
    EXPECT_EQ(manager.codex_plus_executable(), (root_ / "b/codex-plus-plus.exe").string());
}

TEST_F(RuntimeSearchTest, CodexPlusUsualPlacesFollowTheVariables) {
    RuntimeManagerOptions usual;  // the real candidate list
    usual.codex_locations.windows_apps = root_ / "WindowsApps";
    EXPECT_EQ(CodexRuntimeManager(usual).codex_plus_executable(), "");

    make_file(root_ / "pf/Codex++/codex-plus-plus.exe");
    test::ScopedEnv program_files("PROGRAMFILES", (root_ / "pf").string());
    EXPECT_EQ(CodexRuntimeManager(usual).codex_plus_executable(),
              (root_ / "pf/Codex++/codex-plus-plus.exe").string());

    make_file(root_ / "local/Programs/Codex++/codex-plus-plus.exe");
    EXPECT_EQ(CodexRuntimeManager(usual).codex_plus_executable(),
              (root_ / "local/Programs/Codex++/codex-plus-plus.exe").string());
}

TEST_F(RuntimeSearchTest, CandidatesThatDependOnTheCurrentFolderAreNeverUsed) {
    // An unset PROGRAMFILES or a drive path would otherwise point into whatever folder the
    // program runs in.
    make_file(root_ / "Codex++/codex-plus-plus.exe");
    make_file(root_ / "F:/codex++/codex-plus-plus.exe");
    make_file(root_ / "rel/codex-plus-plus.exe");
    ScopedCwd cwd(root_);
    RuntimeManagerOptions usual;
    usual.codex_locations.windows_apps = root_ / "WindowsApps";
    EXPECT_EQ(CodexRuntimeManager(usual).codex_plus_executable(), "");
    auto o = options();
    o.codex_plus_candidates = std::vector<fs::path>{"rel/codex-plus-plus.exe"};
    EXPECT_EQ(CodexRuntimeManager(o).codex_plus_executable(), "");
    o.codex_locations.windows_apps = fs::path("WindowsApps");
    make_file(root_ / "WindowsApps/OpenAI.Codex_1/app/ChatGPT.exe");
    EXPECT_EQ(CodexRuntimeManager(o).native_desktop_executable(), "");
}

}  // namespace
}  // namespace qm
