// The checks a task passes before the task service: the folder always, the wording on request.
#include "core/task_checks.h"

#include <gtest/gtest.h>

#include "core/security.h"
#include "core/text.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The folder refusal is one fixed text, copied once so the cases can hold it by value.
const std::string FOLDER_REASON(WORKSPACE_NOT_ALLOWED_REASON);

// Builds the wording refusal around the matched term; cases give the term in its listed lowercase
// form even when the prompt uses another case.
std::string wording_reason(std::string_view term) {
    return "检测到高风险操作\u201c" + std::string(term) + "\u201d，请在桌面端人工执行";
}

// {root} stands for a tree with allowed/app/ and the link shortcut -> allowed/app.
struct CheckCase {
    const char* name;
    std::string workspace;
    std::vector<std::string> allowed;
    std::string prompt;
    // Turns the prompt check on; the folder check runs either way.
    bool check_wording;
    // Expected together with reason: none goes with an empty reason.
    TaskRefusal refusal;
    std::string reason;
    std::string run_in;  // the folder handed to the service when admitted
};

void PrintTo(const CheckCase& c, std::ostream* out) {
    *out << c.name;
}

class TaskCheckTest : public testing::TestWithParam<CheckCase> {
  protected:
    // The root is canonicalised so that expected paths equal the resolved ones check_task returns,
    // even if the temporary folder itself sits behind a link; shortcut is a directory link into
    // allowed/app.
    TaskCheckTest() : root_(fs::canonical(dir_.path())) {
        fs::create_directories(root_ / "allowed/app");
        fs::create_directories(root_ / "outside");
        fs::create_directory_symlink(root_ / "allowed/app", root_ / "shortcut");
    }
    // Fills the {root} placeholder in the workspace, the allowed entries and run_in.
    std::string expand(const std::string& text) const {
        return text::replace_all(text, "{root}", root_.string());
    }

    test::TempDir dir_{"qm-checks"};
    fs::path root_;
};

TEST_P(TaskCheckTest, RefusesTheFolderFirstThenTheWordingWhenAsked) {
    const CheckCase& c = GetParam();
    std::vector<std::string> allowed;
    for (const auto& entry : c.allowed) {
        allowed.push_back(expand(entry));
    }
    // The workspace is resolved before it is matched against the list: {root}/shortcut/../app/./
    // follows the link to allowed/app, climbs to allowed and comes back down to allowed/app, which
    // lies under {root}/allowed.
    const TaskCheck check = check_task(expand(c.workspace), allowed, c.prompt, c.check_wording);
    EXPECT_EQ(check.refusal, c.refusal);
    EXPECT_EQ(check.allowed(), c.refusal == TaskRefusal::none);
    EXPECT_EQ(check.reason, c.reason);
    // Holds the resolved folder only when admitted and is empty on any refusal.
    EXPECT_EQ(check.workspace, expand(c.run_in));

    // The window's state gives the same verdict, with safe mode as the wording switch.
    WindowState state;
    state.workspace = expand(c.workspace);
    state.allowed_workspaces = allowed;
    state.safe_mode_enabled = c.check_wording;
    // The WindowState overload must give the same refusal, reason and folder.
    const TaskCheck from_state = check_task(state, c.prompt);
    EXPECT_EQ(from_state.refusal, check.refusal);
    EXPECT_EQ(from_state.reason, check.reason);
    EXPECT_EQ(from_state.workspace, check.workspace);
}

// An entry admits folders beneath it, so allowed/app passes under {root}/allowed.
const std::vector<std::string> ALLOWED{"{root}/allowed"};

// The folder check comes first: an outside folder is refused as folder even when the wording would
// also be refused. An empty allowed list refuses every folder, and an empty workspace is refused
// like one off the list. The prompt match ignores Latin case and finds the term inside longer
// text: the uppercase push with --FORCE-WITH-LEASE still matches git push --force.
INSTANTIATE_TEST_SUITE_P(
    Cases, TaskCheckTest,
    testing::Values(CheckCase{"Admitted", "{root}/allowed/app", ALLOWED, "修复测试", true,
                              TaskRefusal::none, "", "{root}/allowed/app"},
                    CheckCase{"RunsInTheResolvedFolder", "{root}/shortcut/../app/./", ALLOWED,
                              "修复测试", true, TaskRefusal::none, "", "{root}/allowed/app"},
                    CheckCase{"FolderOffTheList", "{root}/outside", ALLOWED, "修复测试", true,
                              TaskRefusal::folder, FOLDER_REASON, ""},
                    CheckCase{"EmptyList",
                              "{root}/allowed/app",
                              {},
                              "修复测试",
                              false,
                              TaskRefusal::folder,
                              FOLDER_REASON,
                              ""},
                    CheckCase{"FolderWinsOverWording", "{root}/outside", ALLOWED,
                              "请帮我格式化代码", true, TaskRefusal::folder, FOLDER_REASON, ""},
                    CheckCase{"FolderRefusedWithoutWordingCheck", "{root}/outside", ALLOWED,
                              "请帮我格式化代码", false, TaskRefusal::folder, FOLDER_REASON, ""},
                    CheckCase{"WordingRefused", "{root}/allowed/app", ALLOWED, "请帮我格式化代码",
                              true, TaskRefusal::wording, wording_reason("格式化"), ""},
                    CheckCase{"WordingIgnoredWhenNotAsked", "{root}/allowed/app", ALLOWED,
                              "请帮我格式化代码", false, TaskRefusal::none, "",
                              "{root}/allowed/app"},
                    CheckCase{"WordingIgnoresLatinCase", "{root}/allowed/app", ALLOWED,
                              "GIT PUSH --FORCE-WITH-LEASE origin main", true, TaskRefusal::wording,
                              wording_reason("git push --force"), ""},
                    CheckCase{"EmptyFolderIsNoFolder", "", ALLOWED, "修复测试", true,
                              TaskRefusal::folder, FOLDER_REASON, ""}),
    [](const testing::TestParamInfo<CheckCase>& info) { return info.param.name; });

}  // namespace
}  // namespace qm
