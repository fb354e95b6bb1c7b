// The window changes its folder, runtime and safe mode on its thread while listener threads
// (chat handler, gateway, cloud connector) read the state and check tasks against it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/runtime_choice.h"
#include "core/task_checks.h"
#include "core/window_state.h"
#include "core/workspace_choice.h"
#include "integration/runtime_stand_in.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

TEST(WindowStateConcurrency, ReadersSeeFolderAndAllowListOfOneMoment) {
    test::TempDir dir{"qm-window-state"};
    const fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / "start");
    SettingsValues values = default_settings_values();
    values.workspace = (root / "start").string();
    values.allowed_workspaces = {values.workspace};
    AppSettings settings(values, root / "config.json");
    SharedWindowState state(settings);

    // Codex++ is installed, so every switch between the runtimes is taken.
    RuntimeManagerOptions manager_options = test::isolated_runtime_options(root);
    const fs::path plus = root / "Codex++" / CODEX_PLUS_PROCESS_NAME;
    fs::create_directories(plus.parent_path());
    test::write_text(plus, "");
    manager_options.codex_plus_candidates = std::vector<fs::path>{plus};
    CodexServiceOptions service_options;
    service_options.runtime_manager = std::make_shared<CodexRuntimeManager>(manager_options);
    CodexService service("workspace-write", nullptr, nullptr, std::move(service_options));

    constexpr int changes = 30;
    std::atomic<bool> done{false};
    std::atomic<int> snapshots{0};
    std::atomic<int> inconsistent{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 2; ++r) {
        readers.emplace_back([&] {
            // Bounded: until the window thread is done, or a fixed number of reads.
            for (int i = 0; i < 100000 && !done; ++i) {
                const WindowState seen = state.snapshot();
                ++snapshots;
                // Every choice is a new folder and goes last on the list, so a snapshot of one
                // moment names the list's last entry; a folder and a list taken at two moments
                // do not match in either order.
                const auto& allowed = seen.allowed_workspaces;
                if (allowed.empty() || allowed.back() != seen.workspace ||
                    (seen.runtime != RUNTIME_CODEX && seen.runtime != RUNTIME_CODEX_PLUS)) {
                    ++inconsistent;
                }
                // The folder a snapshot names is always one its own allow-list admits.
                if (check_task(seen, "修复测试").refusal == TaskRefusal::folder) {
                    ++refused;
                }
                std::this_thread::yield();
            }
        });
    }

    // The window thread, once both readers are reading.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (snapshots < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_GE(snapshots.load(), 2);
    for (int i = 0; i < changes; ++i) {
        const fs::path folder = root / ("project-" + std::to_string(i));
        fs::create_directories(folder);
        // (EXPECT, not ASSERT: the readers must be joined whatever happens.)
        const WorkspaceChoice choice = choose_workspace(settings, folder.string());
        EXPECT_FALSE(choice.save_error.has_value()) << choice.save_error.value_or("");
        EXPECT_TRUE(
            switch_runtime(settings, service, i % 2 ? RUNTIME_CODEX : RUNTIME_CODEX_PLUS).switched);
        state.set_safe_mode_enabled(i % 2 == 0);
    }
    done = true;
    for (auto& reader : readers) {
        reader.join();
    }

    EXPECT_EQ(inconsistent.load(), 0);
    EXPECT_EQ(refused.load(), 0);
    const WindowState last = state.snapshot();
    EXPECT_EQ(last.workspace, (root / ("project-" + std::to_string(changes - 1))).string());
    EXPECT_EQ(last.allowed_workspaces.size(), std::size_t(changes + 1));
    EXPECT_EQ(last.runtime, RUNTIME_CODEX);
    EXPECT_FALSE(last.safe_mode_enabled);
}

}  // namespace
}  // namespace qm
