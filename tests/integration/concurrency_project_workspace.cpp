// Projects made from several threads at once (cloud jobs and the window): each folder lands
// on the allow-list exactly once and the saved file holds them all.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/cloud_connector.h"
#include "core/settings.h"
#include "platform/utf8_path.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

TEST(ConcurrentProjects, EveryNewFolderIsListedAndSaved) {
    test::TempDir dir;
    const fs::path parent = fs::canonical(dir.path());
    fs::create_directories(parent / "app");
    AppSettings settings(default_settings_values(), parent / "config.json");
    settings.workspace = platform::path_to_utf8(parent / "app");
    settings.allowed_workspaces.clear();

    constexpr int THREADS = 8;
    std::vector<std::string> made(THREADS);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < THREADS; ++i) {
            threads.emplace_back([&, i] {
                made[i] = _create_project_workspace(settings, "项目" + std::to_string(i));
            });
        }
        // Another writer of the same record meanwhile.
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                auto lock = settings.lock();
                settings.theme = i % 2 ? "light" : "dark";
                settings.save();
            }
        });
    }

    std::vector<std::string> listed = settings.allowed_workspaces;
    std::vector<std::string> saved = load_settings(settings.path()).allowed_workspaces;
    std::sort(made.begin(), made.end());
    std::sort(listed.begin(), listed.end());
    std::sort(saved.begin(), saved.end());
    EXPECT_EQ(listed, made);
    EXPECT_EQ(saved, made);
    for (const std::string& folder : made) {
        EXPECT_TRUE(fs::is_directory(platform::utf8_to_path(folder))) << folder;
    }
}

}  // namespace
}  // namespace qm
