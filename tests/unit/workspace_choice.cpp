// Making a folder the current project: resolved, stored, allowed once, saved.
#include "core/workspace_choice.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/text.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// {root} stands for a tree with the folders a/, b/, c/ and the link to_b -> b.
struct ChoiceCase {
    const char* name;
    std::string selected;
    std::vector<std::string> allowed_before;
    std::string expected_workspace;
    std::vector<std::string> expected_allowed;
};

void PrintTo(const ChoiceCase& c, std::ostream* out) {
    *out << c.name;
}

class WorkspaceChoiceTest : public testing::TestWithParam<ChoiceCase> {
  protected:
    WorkspaceChoiceTest() : root_(fs::canonical(dir_.path())) {
        for (const char* folder : {"a", "b", "c"}) {
            fs::create_directories(root_ / folder);
        }
        fs::create_directory_symlink(root_ / "b", root_ / "to_b");
    }

    std::string expand(const std::string& text) const {
        return text::replace_all(text, "{root}", root_.string());
    }
    std::vector<std::string> expand(const std::vector<std::string>& list) const {
        std::vector<std::string> out;
        for (const auto& entry : list) {
            out.push_back(expand(entry));
        }
        return out;
    }

    AppSettings settings_with(const std::vector<std::string>& allowed) const {
        SettingsValues values = default_settings_values();
        values.workspace = expand("{root}/a");
        values.allowed_workspaces = expand(allowed);
        return AppSettings(values, root_ / "config" / "config.json");
    }

    test::TempDir dir_{"qm-choice"};
    fs::path root_;
    test::ScopedEnv home_{"HOME", fs::canonical(dir_.path()).string()};
};

TEST_P(WorkspaceChoiceTest, StoresTheResolvedFolderAllowsItOnceAndSaves) {
    const ChoiceCase& c = GetParam();
    AppSettings settings = settings_with(c.allowed_before);

    const WorkspaceChoice choice = choose_workspace(settings, expand(c.selected));
    EXPECT_EQ(choice.workspace, expand(c.expected_workspace));
    EXPECT_FALSE(choice.save_error.has_value());
    {
        auto lock = settings.lock();
        EXPECT_EQ(settings.workspace, expand(c.expected_workspace));
        EXPECT_EQ(settings.allowed_workspaces, expand(c.expected_allowed));
    }
    const AppSettings saved = load_settings(settings.path());
    EXPECT_EQ(saved.workspace, expand(c.expected_workspace));
    EXPECT_EQ(saved.allowed_workspaces, expand(c.expected_allowed));

    // Choosing it again changes nothing but saves again.
    fs::remove(settings.path());
    choose_workspace(settings, expand(c.selected));
    EXPECT_EQ(load_settings(settings.path()).allowed_workspaces, expand(c.expected_allowed));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorkspaceChoiceTest,
    testing::Values(
        ChoiceCase{
            "NewFolderGoesLast", "{root}/b", {"{root}/a"}, "{root}/b", {"{root}/a", "{root}/b"}},
        ChoiceCase{"EmptyList", "{root}/b", {}, "{root}/b", {"{root}/b"}},
        ChoiceCase{"AlreadyListed",
                   "{root}/b",
                   {"{root}/b", "{root}/a"},
                   "{root}/b",
                   {"{root}/b", "{root}/a"}},
        ChoiceCase{"ListedWithTrailingSlash", "{root}/b", {"{root}/b/"}, "{root}/b", {"{root}/b/"}},
        ChoiceCase{"ListedThroughALink", "{root}/b", {"{root}/to_b"}, "{root}/b", {"{root}/to_b"}},
        ChoiceCase{"ChosenThroughALink",
                   "{root}/to_b",
                   {"{root}/a"},
                   "{root}/b",
                   {"{root}/a", "{root}/b"}},
        ChoiceCase{"HomeAndDotDot", "~/b/../c", {}, "{root}/c", {"{root}/c"}},
        // Below a listed folder is still a folder of its own on the list.
        ChoiceCase{"BelowAListedFolder",
                   "{root}/a/new",
                   {"{root}/a"},
                   "{root}/a/new",
                   {"{root}/a", "{root}/a/new"}}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return info.param.name; });

TEST_F(WorkspaceChoiceTest, TextThatNamesNoFolderChangesNothing) {
    for (const std::string& selected : {std::string(), std::string("a\0b", 3)}) {
        AppSettings settings = settings_with({"{root}/a"});
        try {
            choose_workspace(settings, selected);
            ADD_FAILURE() << "no refusal";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), std::string(INVALID_WORKSPACE_MESSAGE));
        }
        auto lock = settings.lock();
        EXPECT_EQ(settings.workspace, expand("{root}/a"));
        EXPECT_EQ(settings.allowed_workspaces, expand(std::vector<std::string>{"{root}/a"}));
        EXPECT_FALSE(fs::exists(settings.path()));
    }
}

TEST_F(WorkspaceChoiceTest, AFailedSaveIsReportedWithTheChoiceKeptInMemory) {
    AppSettings settings = settings_with({});
    // A folder where the file should be makes the save fail.
    fs::create_directories(settings.path() / "blocked");
    const WorkspaceChoice choice = choose_workspace(settings, expand("{root}/b"));
    ASSERT_TRUE(choice.save_error.has_value());
    EXPECT_FALSE(choice.save_error->empty());
    auto lock = settings.lock();
    EXPECT_EQ(settings.workspace, expand("{root}/b"));
    EXPECT_EQ(settings.allowed_workspaces, expand(std::vector<std::string>{"{root}/b"}));
}

}  // namespace
}  // namespace qm
