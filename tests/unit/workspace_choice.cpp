// Making a folder the current project: resolved, stored, allowed once, saved.
#include "core/workspace_choice.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/text.h"
#include "platform/paths.h"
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

// The default folder of a new account: Documents (or the folder user-dirs.dirs names) made
// one level deep when it is still the workspace and nothing is there yet.
struct DefaultFolderCase {
    const char* name;
    std::string home;            // below the test folder; made unless "missing"
    std::string user_dirs_line;  // XDG_DOCUMENTS_DIR=... in user-dirs.dirs, when not empty
    std::string workspace;       // {documents} for the default, else a folder name
    std::string already_there;   // "folder", "file", "dangling link" or nothing
    bool expect_made;
    bool expect_reason;
};

void PrintTo(const DefaultFolderCase& c, std::ostream* out) {
    *out << c.name;
}

class DefaultFolderTest : public testing::TestWithParam<DefaultFolderCase> {
  protected:
    test::TempDir dir_{"qm-default-folder"};
};

TEST_P(DefaultFolderTest, MadeOnlyWhenMissingAndOneLevelDeep) {
    const DefaultFolderCase& c = GetParam();
    const fs::path root = fs::canonical(dir_.path());
    const fs::path home = root / "home";
    if (c.home != "missing") {
        fs::create_directories(home);
    }
    test::ScopedEnv home_env("HOME", home.string());
    test::ScopedEnv config_env("XDG_CONFIG_HOME", (root / "config").string());
    if (!c.user_dirs_line.empty()) {
        test::write_text(root / "config" / "user-dirs.dirs", c.user_dirs_line + "\n");
    }
    const fs::path documents = platform::documents_dir();
    if (c.already_there == "folder") {
        fs::create_directories(documents);
    } else if (c.already_there == "file") {
        test::write_text(documents, "not a folder");
    } else if (c.already_there == "dangling link") {
        fs::create_symlink(root / "nowhere", documents);
    }

    SettingsValues values = default_settings_values();
    ASSERT_EQ(values.workspace, documents.string());
    if (c.workspace != "{documents}") {
        values.workspace = (root / c.workspace).string();
    }
    const AppSettings settings(values, root / "config.json");

    const fs::file_type before = fs::symlink_status(documents).type();
    const bool parent_there = fs::exists(documents.parent_path());
    const std::optional<std::string> reason = create_default_workspace(settings);
    EXPECT_EQ(reason.has_value(), c.expect_reason) << reason.value_or("");
    if (c.expect_made) {
        EXPECT_TRUE(fs::is_directory(documents));
    } else {
        EXPECT_EQ(fs::symlink_status(documents).type(), before);
    }
    // Never more than one level.
    EXPECT_EQ(fs::exists(documents.parent_path()), parent_there);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DefaultFolderTest,
    testing::Values(
        DefaultFolderCase{"MissingDocumentsIsMade", "", "", "{documents}", "", true, false},
        DefaultFolderCase{"FolderNamedByUserDirsIsMade", "", "XDG_DOCUMENTS_DIR=\"$HOME/文档\"",
                          "{documents}", "", true, false},
        DefaultFolderCase{"ExistingFolderIsLeftAsItIs", "", "", "{documents}", "folder", true,
                          false},
        DefaultFolderCase{"AFileIsLeftAlone", "", "", "{documents}", "file", false, false},
        DefaultFolderCase{"ALinkToNowhereIsLeftAlone", "", "", "{documents}", "dangling link",
                          false, false},
        DefaultFolderCase{"AnotherWorkspaceMakesNothing", "", "", "projects", "", false, false},
        // One level only: a home that is gone is not made, and the reason is given.
        DefaultFolderCase{"MissingHomeIsNotMade", "missing", "", "{documents}", "", false, true},
        DefaultFolderCase{"MissingParentOfTheUserDirsFolderIsNotMade", "",
                          "XDG_DOCUMENTS_DIR=\"$HOME/Papers/Docs\"", "{documents}", "", false,
                          true}),
    [](const testing::TestParamInfo<DefaultFolderCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qm
