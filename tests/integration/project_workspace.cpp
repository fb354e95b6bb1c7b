// Making a project folder on the real file system: names refused on every system, where the
// folder goes, links that lead elsewhere, and the allow-list saved with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "core/cloud_connector.h"
#include "core/settings.h"
#include "platform/paths.h"
#include "platform/utf8_path.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Goes through the platform conversion so expected paths are the same UTF-8 text that the project
// call returns, which matters for the non-ASCII names tested below.
std::string utf8(const fs::path& path) {
    return platform::path_to_utf8(path);
}

class ProjectWorkspace : public testing::Test {
  protected:
    void SetUp() override {
        // The canonical form resolves any link in the temporary folder's path, so paths built from
        // root match the resolved paths that the project call hands back.
        root = fs::canonical(dir.path());
        fs::create_directories(root / "code" / "app");
        // With code/app as the workspace, an accepted project lands in code beside app, and code
        // starts out holding exactly one entry.
        use_workspace(root / "code" / "app");
        settings.allowed_workspaces.clear();  // the defaults name the documents folder
    }

    void use_workspace(const fs::path& workspace) {
        // The workspace is written while the settings lock is held.
        auto lock = settings.lock();
        settings.workspace = utf8(workspace);
    }

    // The refusal's text, or "" when the call succeeded.
    std::string refusal(std::optional<std::string_view> name) {
        // Any std::exception is caught and its what() text returned, so tests compare the exact
        // message constant, not only the exception type.
        try {
            _create_project_workspace(settings, name);
            return "";
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    // True once the settings have been written to their config file; config/ starts absent under
    // the temporary folder, so a refused call must leave this false.
    bool saved() const { return fs::exists(settings.path()); }

    test::TempDir dir;
    fs::path root;
    // Members are built in declaration order, so dir already exists when settings derives its
    // config path from it; root is filled in later by SetUp.
    AppSettings settings{default_settings_values(), dir / "config" / "config.json"};
};

struct NameCase {
    std::string name;
    bool accepted;
    // The folder name expected on disk, e.g. "  demo  " becomes "demo" once trimmed.
    std::string folder;  // when accepted
};

class ProjectNames : public ProjectWorkspace, public testing::WithParamInterface<NameCase> {};

TEST_P(ProjectNames, RefusedBeforeAnythingIsMadeOrAcceptedAndListed) {
    const NameCase& c = GetParam();
    if (!c.accepted) {
        EXPECT_EQ(refusal(c.name), PROJECT_NAME_REFUSED) << c.name;
        // One entry in code means only app is there, so the refused name made no folder.
        EXPECT_EQ(std::distance(fs::directory_iterator(root / "code"), fs::directory_iterator()),
                  1);
        EXPECT_TRUE(settings.allowed_workspaces.empty());
        EXPECT_FALSE(saved());
        return;
    }
    // An accepted name gives a folder in code, beside app rather than inside it.
    const std::string made = _create_project_workspace(settings, c.name);
    EXPECT_EQ(made, utf8(root / "code" / platform::utf8_to_path(c.folder)));
    EXPECT_TRUE(fs::is_directory(platform::utf8_to_path(made)));
    EXPECT_EQ(settings.allowed_workspaces, std::vector<std::string>{made});
    // Reloading from disk shows the call also saved the settings, not only changed them in memory.
    EXPECT_EQ(load_settings(settings.path()).allowed_workspaces, std::vector<std::string>{made});
}

// Device names are refused whatever their case or extension (CON, con.txt, Aux.tar.gz), as are
// trailing dots or dot-space, reserved and control characters, dot names and blank names; COM0,
// CONSOLE and con-app are accepted, surrounding spaces are trimmed and a leading dot is kept.
INSTANTIATE_TEST_SUITE_P(
    Names, ProjectNames,
    testing::Values(
        // Windows' device names are refused on every system: projects move between them.
        NameCase{"CON", false, ""}, NameCase{"con.txt", false, ""}, NameCase{"lpt9", false, ""},
        NameCase{"Aux.tar.gz", false, ""}, NameCase{"report.", false, ""},
        NameCase{"report. ", false, ""}, NameCase{"a:b", false, ""}, NameCase{"a/b", false, ""},
        NameCase{"a\\b", false, ""}, NameCase{"what?", false, ""}, NameCase{"x*", false, ""},
        NameCase{"<a>", false, ""}, NameCase{"a|b", false, ""}, NameCase{"say \"hi\"", false, ""},
        NameCase{"tab\there", false, ""}, NameCase{"..", false, ""}, NameCase{".", false, ""},
        NameCase{"", false, ""}, NameCase{"   ", false, ""}, NameCase{"COM0", true, "COM0"},
        NameCase{"CONSOLE", true, "CONSOLE"}, NameCase{"con-app", true, "con-app"},
        NameCase{"商品图片整理工具", true, "商品图片整理工具"}, NameCase{"  demo  ", true, "demo"},
        NameCase{".hidden", true, ".hidden"}));

TEST_F(ProjectWorkspace, AbsentNameIsRefused) {
    // A missing name is refused with the same text as an unusable one.
    EXPECT_EQ(refusal(std::nullopt), PROJECT_NAME_REFUSED);
}

struct PlacementCase {
    std::string workspace;  // below the test folder
    std::string expected;   // below the test folder
};

class ProjectPlacement : public ProjectWorkspace,
                         public testing::WithParamInterface<PlacementCase> {};

TEST_P(ProjectPlacement, BesideTheWorkspaceOrInsideAContainer) {
    // Per the cases, workspaces named Documents, PROJECTS or wordspace, and w/Workspace once its
    // trailing ".." is resolved, take the project inside them; code/app and u/Documents/old take
    // it beside them in their parent.
    fs::create_directories(root / GetParam().workspace);
    use_workspace(root / GetParam().workspace);
    EXPECT_EQ(_create_project_workspace(settings, "demo"), utf8(root / GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Folders, ProjectPlacement,
                         testing::Values(PlacementCase{"u/Documents", "u/Documents/demo"},
                                         PlacementCase{"code/app", "code/demo"},
                                         PlacementCase{"u/Documents/old", "u/Documents/demo"},
                                         PlacementCase{"PROJECTS", "PROJECTS/demo"},
                                         PlacementCase{"w/wordspace", "w/wordspace/demo"},
                                         PlacementCase{"w/Workspace/x/..", "w/Workspace/demo"}));

TEST_F(ProjectWorkspace, HomeShorthandIsExpanded) {
    // This test writes in the real home folder, made canonical for the same reason as root, and
    // removes its projects folder at the end; EXPECT rather than ASSERT lets that clean-up still
    // run after a mismatch.
    const fs::path home = fs::canonical(platform::home_dir());
    fs::create_directories(home / "projects");
    use_workspace("~/projects");
    const std::string made = _create_project_workspace(settings, "家里的项目");
    EXPECT_EQ(made, utf8(home / "projects" / "家里的项目"));
    fs::remove_all(home / "projects");
}

TEST_F(ProjectWorkspace, ExistingProjectIsRefusedAndLeftAlone) {
    // An existing folder and an existing plain file both count as taken, and the folder's contents
    // are left as they were.
    fs::create_directories(root / "code" / "demo");
    test::write_text(root / "code" / "demo" / "keep.txt", "mine");
    test::write_text(root / "code" / "notes", "a file");
    EXPECT_EQ(refusal("demo"), PROJECT_EXISTS);
    EXPECT_EQ(refusal("notes"), PROJECT_EXISTS);
    EXPECT_EQ(test::read_text(root / "code" / "demo" / "keep.txt"), "mine");
    EXPECT_TRUE(settings.allowed_workspaces.empty());
    EXPECT_FALSE(saved());
}

TEST_F(ProjectWorkspace, UnusableWorkspaceSettingIsRefused) {
    test::write_text(root / "plain-file", "x");
    // A missing folder, a plain file and an empty path are all unusable; root/demo is checked
    // because it is where a project beside gone or plain-file would go.
    for (const fs::path& workspace : {root / "gone", root / "plain-file", fs::path()}) {
        use_workspace(workspace);
        EXPECT_EQ(refusal("demo"), PROJECT_LOCATION_UNAVAILABLE) << workspace;
    }
    EXPECT_FALSE(fs::exists(root / "demo"));
    EXPECT_FALSE(saved());
}

TEST_F(ProjectWorkspace, NameThroughAnExistingLinkIsRefused) {
    fs::create_directories(root / "elsewhere");
    // A name already present as a link is refused whether the link leads to a folder or to
    // nothing, and nothing is made through it: nowhere stays absent and elsewhere stays empty.
    fs::create_directory_symlink(root / "elsewhere", root / "code" / "linked");
    fs::create_directory_symlink(root / "nowhere" / "made-there", root / "code" / "dangling");
    EXPECT_EQ(refusal("linked"), PROJECT_NAME_UNSAFE);
    EXPECT_EQ(refusal("dangling"), PROJECT_NAME_UNSAFE);
    EXPECT_FALSE(fs::exists(root / "nowhere"));
    EXPECT_TRUE(fs::is_empty(root / "elsewhere"));
    EXPECT_FALSE(saved());
}

TEST_F(ProjectWorkspace, LinkedWorkspaceGoesBesideTheRealFolder) {
    // The linked workspace resolves to code/app, so the project goes to code/demo and not into
    // root beside the link.
    fs::create_directory_symlink(root / "code" / "app", root / "shortcut");
    use_workspace(root / "shortcut");
    EXPECT_EQ(_create_project_workspace(settings, "demo"), utf8(root / "code" / "demo"));
}

TEST_F(ProjectWorkspace, AllowListGrowsOnceAtTheEndInItsOrder) {
    // The path for demo is listed before its folder exists; creating it returns that path and
    // leaves the list unchanged with no second copy, while second is appended last.
    const std::string existing = utf8(root / "code" / "demo");
    settings.allowed_workspaces = {"/first", existing, "/last"};
    EXPECT_EQ(_create_project_workspace(settings, "demo"), existing);
    EXPECT_EQ(_create_project_workspace(settings, "second"), utf8(root / "code" / "second"));
    const std::vector<std::string> expected{"/first", existing, "/last",
                                            utf8(root / "code" / "second")};
    EXPECT_EQ(settings.allowed_workspaces, expected);
    EXPECT_EQ(load_settings(settings.path()).allowed_workspaces, expected);
}

TEST_F(ProjectWorkspace, FailedSaveLeavesTheFolderAndIsReported) {
    // A plain file sits where the config folder must go, so saving fails after the folder is made;
    // the error surfaces as runtime_error and the folder is left in place.
    test::write_text(root / "blocker", "a file where the settings folder should be");
    AppSettings blocked(default_settings_values(), root / "blocker" / "config.json");
    blocked.workspace = utf8(root / "code" / "app");
    EXPECT_THROW(_create_project_workspace(blocked, "demo"), std::runtime_error);
    EXPECT_TRUE(fs::is_directory(root / "code" / "demo"));
}

TEST_F(ProjectWorkspace, FolderThatCannotBeMadeReportsTheSystemText) {
    // Every check passes, yet the file system refuses a name this long.
    const std::string long_name(300, 'n');
    // The refusal is the system's own text for a too-long name, and nothing is listed or saved.
    EXPECT_EQ(refusal(long_name), std::make_error_code(std::errc::filename_too_long).message());
    EXPECT_TRUE(settings.allowed_workspaces.empty());
    EXPECT_FALSE(saved());
}

}  // namespace
}  // namespace qm
