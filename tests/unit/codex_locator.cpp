// The one Codex search, with every folder injected: which file each caller gets from the same
// set of installed copies.
#include <gtest/gtest.h>

#include <functional>

#include "core/codex_locator.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Creates a file holding a shell shebang line and sets its permissions to read, write and execute
// for the owner alone. fs::permissions with its default option replaces whatever bits the file
// had, so the result is the same on every run.
void make_program(const fs::path& path) {
    test::write_text(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all);
}

// Every folder the locator may search hangs off root, so one temporary directory holds the
// packages folder, both app data folders and the bin folder that serves as the whole search path.
struct Layout {
    fs::path root;
    fs::path packages() const { return root / "WindowsApps"; }
    fs::path local() const { return root / "Local"; }
    fs::path roaming() const { return root / "Roaming"; }
    fs::path bin() const { return root / "bin"; }
    // The case private_copy_serves_the_configuration_only plants a file here directly, while the
    // store cases expect the Windows task search to produce this path.
    fs::path private_copy() const { return local() / "QuenmoralAI/runtime/codex.exe"; }
    fs::path npm_script() const {
        return roaming() / "npm/node_modules/@openai/codex/bin/codex.js";
    }
    // The version string becomes its own folder level, so bundled("0.9") yields
    // Local/OpenAI/Codex/bin/0.9/codex.exe.
    fs::path bundled(const std::string& version) const {
        return local() / "OpenAI/Codex/bin" / version / "codex.exe";
    }
    // Only the package folder name varies between cases; the executable sits under app/resources,
    // and a codex.exe elsewhere in a matching package is expected to be ignored.
    fs::path package(const std::string& folder) const {
        return packages() / folder / "app/resources/codex.exe";
    }
};

// Expected paths are relative to the test's folder; empty means nothing is found.
struct Expected {
    std::string executable;
    Args prefix;  // "{script}" stands for npm's codex.js
};

// One row per layout: setup plants files, then each string is a path relative to the layout root,
// compared against the answer of one locator entry point.
struct StageCase {
    const char* name;
    std::function<void(const Layout&)> setup;
    std::string configured;  // private_copy_or_search_path
    std::string cli;         // cli_executable
    Expected windows_task;   // task_command with the Windows stages
    Expected other_task;     // task_command elsewhere
};

class CodexLocatorStages : public testing::TestWithParam<StageCase> {
  protected:
    // A new locator is built for every query and sees only the layout's folders, with the bin
    // folder as its single search path entry. windows_stages alone separates the two task
    // expectations, while the configuration and cli queries always run with it on.
    CodexLocator locator(bool windows_stages) const {
        CodexLocations locations;
        locations.windows_stages = windows_stages;
        locations.windows_apps = layout_.packages();
        locations.local_app_data = layout_.local();
        locations.roaming_app_data = layout_.roaming();
        locations.search_path = layout_.bin().string();
        return CodexLocator(locations);
    }
    // A missing result maps to the empty string, which is how the cases spell "nothing found".
    std::string relative(const std::optional<fs::path>& found) const {
        return found ? fs::relative(*found, layout_.root).string() : std::string();
    }
    // The npm script lives under a temporary root whose name changes each run, so the placeholder
    // is swapped for its absolute path before the argument lists are compared; the executable is
    // compared relative to root like every other answer.
    void expect_task(const CodexCommand& command, const Expected& expected) const {
        EXPECT_EQ(relative(command.executable), expected.executable);
        Args prefix = expected.prefix;
        for (auto& arg : prefix) {
            if (arg == "{script}")
                arg = layout_.npm_script().string();
        }
        EXPECT_EQ(command.prefix_args, prefix);
    }

    // dir_ must stay declared before layout_, because members initialize in declaration order and
    // layout_ reads dir_.path().
    test::TempDir dir_{"qm-locator"};
    // canonical resolves symlinks and dot segments in the temporary path, so relative() measures
    // against a single spelling of the root.
    Layout layout_{fs::canonical(dir_.path())};
    // The real search path never takes part.
    test::ScopedEnv path_{"PATH", "/nonexistent-qm-bin"};
};

// Order matters: setup first, then the two queries with Windows stages on, then the task without
// them, and the Windows task last, so a copy that search may create is seen by none of the earlier
// checks.
TEST_P(CodexLocatorStages, EachCallerGetsItsStage) {
    const StageCase& c = GetParam();
    c.setup(layout_);
    // The configuration manager's answer is asked first: the task search may make the copy.
    EXPECT_EQ(relative(locator(true).private_copy_or_search_path()), c.configured) << "config";
    EXPECT_EQ(relative(locator(true).cli_executable()), c.cli) << "cli";
    {
        // SCOPED_TRACE tags any failure reported inside expect_task with the task query that
        // produced it; the block ends this trace before the second one begins.
        SCOPED_TRACE("task elsewhere");
        expect_task(locator(false).task_command(), c.other_task);
    }
    SCOPED_TRACE("task on Windows");
    expect_task(locator(true).task_command(), c.windows_task);
}

// A package folder name in its full form, planted wherever a store package that should be found is
// needed.
const std::string kPackage = "OpenAI.Codex_26.1.0.0_x64__2p2nqsd0c76g0";

INSTANTIATE_TEST_SUITE_P(
    Layouts, CodexLocatorStages,
    testing::Values(
        StageCase{"nothing_installed", [](const Layout&) {}, "", "", {}, {}},
        StageCase{"search_path_order",
                  [](const Layout& l) {
                      // With all three names in bin, every query with Windows stages on returns
                      // codex.cmd, while the task search elsewhere returns the bare codex.
                      for (const char* name : {"codex", "codex.exe", "codex.cmd"})
                          make_program(l.bin() / name);
                  },
                  "bin/codex.cmd",
                  "bin/codex.cmd",
                  {"bin/codex.cmd"},
                  {"bin/codex"}},
        // Elsewhere only the bare name counts.
        StageCase{"windows_names_only",
                  [](const Layout& l) { make_program(l.bin() / "codex.exe"); },
                  "bin/codex.exe",
                  "bin/codex.exe",
                  {"bin/codex.exe"},
                  {}},
        StageCase{"store_package_first_on_windows",
                  [](const Layout& l) {
                      // The store package outranks both the npm script with node and bin/codex for
                      // the Windows task, which answers with the private copy path; the
                      // configuration and cli queries ignore the package and return bin/codex.
                      make_program(l.package(kPackage));
                      make_program(l.bin() / "codex");
                      make_program(l.bin() / "node");
                      test::write_text(l.npm_script(), "// codex");
                  },
                  "bin/codex",
                  "bin/codex",
                  {"Local/QuenmoralAI/runtime/codex.exe"},
                  {"bin/codex"}},
        StageCase{"store_package_prefix_ignores_case",
                  [](const Layout& l) { make_program(l.package("openai.codex_1_x64")); },
                  "",
                  "",
                  {"Local/QuenmoralAI/runtime/codex.exe"},
                  {}},
        StageCase{"other_packages_are_not_codex",
                  [](const Layout& l) {
                      // Neither file should count: the first package name has the wrong prefix,
                      // and the second sits in a matching package but outside app/resources, so
                      // every query finds nothing.
                      make_program(l.package("OpenAI.ChatGPT_1_x64"));
                      make_program(l.packages() / kPackage / "app/codex.exe");
                  },
                  "",
                  "",
                  {},
                  {}},
        StageCase{"npm_before_search_path",
                  [](const Layout& l) {
                      // With the npm script and node.exe present, the Windows task runs node.exe
                      // with the script and a model_context_window setting as leading arguments,
                      // ahead of bin/codex; without Windows stages the bare codex wins.
                      test::write_text(l.npm_script(), "// codex");
                      make_program(l.bin() / "node");
                      make_program(l.bin() / "node.exe");
                      make_program(l.bin() / "codex");
                  },
                  "bin/codex",
                  "bin/codex",
                  {"bin/node.exe", {"{script}", "-c", "model_context_window=30000000"}},
                  {"bin/codex"}},
        StageCase{"npm_script_without_node",
                  [](const Layout& l) {
                      // With no node program in bin the npm stage yields nothing, so every query
                      // falls through to bin/codex.
                      test::write_text(l.npm_script(), "// codex");
                      make_program(l.bin() / "codex");
                  },
                  "bin/codex",
                  "bin/codex",
                  {"bin/codex"},
                  {"bin/codex"}},
        // Only the store stage makes the copy; an old copy alone is no command for a task.
        StageCase{"private_copy_serves_the_configuration_only",
                  [](const Layout& l) {
                      // The existing private copy is the configuration's answer, yet cli and both
                      // task queries skip it and return bin/codex.
                      make_program(l.private_copy());
                      make_program(l.bin() / "codex");
                  },
                  "Local/QuenmoralAI/runtime/codex.exe",
                  "bin/codex",
                  {"bin/codex"},
                  {"bin/codex"}},
        StageCase{"bundled_tool_counts_for_the_runtime_only",
                  [](const Layout& l) {
                      // A bundled version folder is the cli answer alone; the configuration and
                      // both task searches still return bin/codex.
                      make_program(l.bundled("0.9"));
                      make_program(l.bin() / "codex");
                  },
                  "bin/codex",
                  "Local/OpenAI/Codex/bin/0.9/codex.exe",
                  {"bin/codex"},
                  {"bin/codex"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm
