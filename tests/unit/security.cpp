// The folder allow-list and the wording check, against a real tree of folders and links.
#include "core/security.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

// Every refused workspace must carry this one reason, whatever caused the refusal.
const std::string REFUSED(qm::WORKSPACE_NOT_ALLOWED_REASON);

// The reason quotes the term as it appears in HIGH_RISK_TERMS, between curly quotes, not the text
// the prompt used.
std::string high_risk_reason(std::string_view term) {
    return "检测到高风险操作\u201c" + std::string(term) + "\u201d，请在桌面端人工执行";
}

// Runs the test from inside a folder, then goes back.
class ScopedCurrentDir {
  public:
    // The folder in effect before is saved first, so the destructor can go back to it; copying is
    // deleted so that the restore runs once.
    explicit ScopedCurrentDir(const fs::path& folder) : previous_(fs::current_path()) {
        fs::current_path(folder);
    }
    ~ScopedCurrentDir() { fs::current_path(previous_); }
    ScopedCurrentDir(const ScopedCurrentDir&) = delete;
    ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;

  private:
    fs::path previous_;
};

// {root} stands for the test tree:
//   allowed/sub/            a folder on the list and one inside it
//   allowed/link_out   ->   ../outside        (a link on the list that leaves it)
//   allowed/link_in    ->   sub               (a link that stays inside)
//   allowed/dangling   ->   ../outside/new    (a link to a folder not made yet)
//   allowed/loop_a <-> allowed/loop_b         (a link loop)
//   alias              ->   allowed           (a link from outside into the list)
//   allowedX/, outside/deep/, home/proj/, Mixed/
struct WorkspaceCase {
    const char* name;
    std::string workspace;
    std::vector<std::string> allowed;
    // Expected verdicts under PathCase::Sensitive and PathCase::Insensitive.
    bool admitted_case_sensitive;
    bool admitted_case_insensitive;
};

// Failure messages then show the case name instead of the struct's bytes.
void PrintTo(const WorkspaceCase& c, std::ostream* out) {
    *out << c.name;
}

class WorkspaceTree : public ::testing::TestWithParam<WorkspaceCase> {
  protected:
    // The tree is built once for all cases and freed in TearDownTestSuite. Relative link targets
    // resolve from the link's own folder, so "../outside" from allowed reaches outside. The loop
    // links point at each other, so neither is a folder.
    static void SetUpTestSuite() {
        tree_ = new qm::test::TempDir("qm-security");
        const fs::path& root = tree_->path();
        for (const char* folder :
             {"allowed/sub", "allowedX", "outside/deep", "home/proj", "Mixed"}) {
            fs::create_directories(root / folder);
        }
        fs::create_directory_symlink("../outside", root / "allowed/link_out");
        fs::create_directory_symlink("sub", root / "allowed/link_in");
        fs::create_directory_symlink("../outside/new", root / "allowed/dangling");
        fs::create_symlink("loop_b", root / "allowed/loop_a");
        fs::create_symlink("loop_a", root / "allowed/loop_b");
        // alias uses an absolute target, unlike the links inside allowed.
        fs::create_directory_symlink(root / "allowed", root / "alias");
    }
    static void TearDownTestSuite() {
        delete tree_;
        tree_ = nullptr;
    }

    // {root} may appear in both the workspace and the list entries.
    static std::string expand(const std::string& text) {
        return qm::text::replace_all(text, "{root}", tree_->path().string());
    }

    static qm::test::TempDir* tree_;
};

qm::test::TempDir* WorkspaceTree::tree_ = nullptr;

TEST_P(WorkspaceTree, AdmitsOnlyFoldersOnTheList) {
    const WorkspaceCase& c = GetParam();
    // Relative entries are taken against the tree; ~ is the tree's home folder.
    const ScopedCurrentDir in_tree(tree_->path());
    // HOME points into the tree, so "~" in a case means {root}/home.
    const qm::test::ScopedEnv home("HOME", (tree_->path() / "home").string());

    std::vector<std::string> allowed;
    for (const std::string& entry : c.allowed) {
        allowed.push_back(expand(entry));
    }
    const std::string workspace = expand(c.workspace);

    // Each case runs under both path modes and is compared against the whole SafetyDecision,
    // reason included.
    for (const auto& [path_case, expected] :
         {std::pair{qm::PathCase::Sensitive, c.admitted_case_sensitive},
          std::pair{qm::PathCase::Insensitive, c.admitted_case_insensitive}}) {
        const qm::SafetyDecision decision = qm::validate_workspace(workspace, allowed, path_case);
        const qm::SafetyDecision wanted =
            expected ? qm::SafetyDecision{true, ""} : qm::SafetyDecision{false, REFUSED};
        EXPECT_EQ(decision, wanted)
            << "workspace " << workspace << ", case-"
            << (path_case == qm::PathCase::Sensitive ? "sensitive" : "insensitive");
    }
}

// The usual list: one entry, the allowed folder.
const std::vector<std::string> ALLOWED{"{root}/allowed"};

// Some verdicts are not obvious. "/.." stays at "/", so DotDotAboveRoot lands back on allowed.
// Missing tails such as new/deeper are admitted. Entries are resolved like workspaces, so
// EntryIsLinkLeadingOut admits outside/deep. Only the insensitive mode lets mixed match MIXED.
// ALLOWEDX is refused in both modes because matching works on whole path components. An empty
// workspace is refused even with "." listed.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkspaceTree,
    ::testing::Values(
        WorkspaceCase{"EmptyListRefusesAll", "{root}/allowed", {}, false, false},
        WorkspaceCase{"ExactEntry", "{root}/allowed", ALLOWED, true, true},
        WorkspaceCase{"TrailingSeparators", "{root}/allowed/", {"{root}/allowed//"}, true, true},
        WorkspaceCase{"Below", "{root}/allowed/sub", ALLOWED, true, true},
        WorkspaceCase{"BelowNotYetMade", "{root}/allowed/new/deeper", ALLOWED, true, true},
        WorkspaceCase{"NameStartsLikeEntry", "{root}/allowedX", ALLOWED, false, false},
        WorkspaceCase{"EntryStartsLikeName", "{root}/allowed", {"{root}/allow"}, false, false},
        WorkspaceCase{"Parent", "{root}", ALLOWED, false, false},
        WorkspaceCase{"Sibling", "{root}/outside", ALLOWED, false, false},
        WorkspaceCase{"SecondEntryMatches",
                      "{root}/outside/deep",
                      {"{root}/allowed", "{root}/outside"},
                      true,
                      true},
        WorkspaceCase{"DotSegments", "{root}/allowed/./sub/.", ALLOWED, true, true},
        WorkspaceCase{"DotDotStaysInside", "{root}/allowed/sub/../other", ALLOWED, true, true},
        WorkspaceCase{"DotDotEscapes", "{root}/allowed/../outside", ALLOWED, false, false},
        WorkspaceCase{"DotDotEscapesFromMissing", "{root}/allowed/missing/../../outside", ALLOWED,
                      false, false},
        WorkspaceCase{"DotDotAboveRoot", "/../../{root}/allowed", ALLOWED, true, true},
        WorkspaceCase{"LinkInsideLeadingOut", "{root}/allowed/link_out", ALLOWED, false, false},
        WorkspaceCase{"BelowLinkLeadingOut", "{root}/allowed/link_out/deep", ALLOWED, false, false},
        // The operating system takes `..` after a link from the link's target.
        WorkspaceCase{"DotDotAfterLink", "{root}/allowed/link_out/../allowedX", ALLOWED, false,
                      false},
        WorkspaceCase{"LinkAfterMissingDotDot", "{root}/allowed/missing/../link_out", ALLOWED,
                      false, false},
        WorkspaceCase{"DanglingLinkLeadingOut", "{root}/allowed/dangling/x", ALLOWED, false, false},
        WorkspaceCase{"LinkStayingInside", "{root}/allowed/link_in", ALLOWED, true, true},
        WorkspaceCase{"LinkIntoList", "{root}/alias/sub", ALLOWED, true, true},
        WorkspaceCase{"EntryIsLink", "{root}/allowed/sub", {"{root}/alias"}, true, true},
        WorkspaceCase{"EntryIsLinkLeadingOut",
                      "{root}/outside/deep",
                      {"{root}/allowed/link_out"},
                      true,
                      true},
        WorkspaceCase{"LinkLoop", "{root}/allowed/loop_a", ALLOWED, false, false},
        WorkspaceCase{"RelativeWorkspace", "allowed/sub", ALLOWED, true, true},
        WorkspaceCase{"RelativeEntry", "{root}/allowed/sub", {"./allowed"}, true, true},
        WorkspaceCase{"RelativeOutside", "outside", ALLOWED, false, false},
        WorkspaceCase{"TildeEntry", "{root}/home/proj/app", {"~/proj"}, true, true},
        WorkspaceCase{"TildeWorkspace", "~/proj", {"{root}/home"}, true, true},
        WorkspaceCase{"TildeAlone", "{root}/home/proj", {"~"}, true, true},
        WorkspaceCase{"TildeOtherUserIsAName", "{root}/home/proj", {"~proj"}, false, false},
        WorkspaceCase{"TildeOutsideHome", "~/../outside", {"~"}, false, false},
        WorkspaceCase{"EmptyWorkspace", "", {"{root}", "."}, false, false},
        WorkspaceCase{"EmptyEntryIsNotCurrentFolder", "{root}", {""}, false, false},
        WorkspaceCase{"NulInWorkspace", std::string("{root}/allowed") + '\0' + "/../../outside",
                      ALLOWED, false, false},
        WorkspaceCase{"CaseDiffers", "{root}/mixed/sub", {"{root}/MIXED"}, false, true},
        WorkspaceCase{"CaseDiffersPrefixOnly", "{root}/ALLOWEDX", ALLOWED, false, false}),
    [](const ::testing::TestParamInfo<WorkspaceCase>& info) { return info.param.name; });

// root is canonicalized so that expected paths compare equal to fully resolved results. ".." after
// a link applies to the link's target, so link/deep/.. is real. A missing tail is kept by plain
// path arithmetic, so ./a/b/.. gives root/a although a does not exist. An empty input and a link
// loop give no path.
TEST(NormalizeWorkspace, GivesTheFolderThatWasChecked) {
    qm::test::TempDir tree("qm-normalize");
    const fs::path root = fs::canonical(tree.path());
    fs::create_directories(root / "real/deep");
    fs::create_directories(root / "home");
    fs::create_directory_symlink(root / "real", root / "link");
    fs::create_symlink("loop", root / "loop");
    const ScopedCurrentDir in_tree(root);
    const qm::test::ScopedEnv home("HOME", (root / "home").string());

    struct Case {
        std::string input;
        std::optional<fs::path> expected;
    };
    for (const Case& c : std::vector<Case>{
             {"~/proj", root / "home/proj"},
             {"~", root / "home"},
             {"link/deep/../new/./x", root / "real/new/x"},
             {(root / "link/deep/..").string(), root / "real"},
             {"./a/b/..", root / "a"},
             {"", std::nullopt},
             {"loop/x", std::nullopt},
         }) {
        const std::optional<std::string> got = qm::normalize_workspace(c.input);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << c.input;
            EXPECT_EQ(fs::path(*got), *c.expected) << c.input;
        } else {
            EXPECT_FALSE(got.has_value()) << c.input << " -> " << got.value_or("");
        }
    }
}

// Each term is tried three ways: as written inside Chinese text, in lowercase with letters pressed
// against both ends (so no word boundary is needed), and in uppercase. The loop raises ASCII
// letters only and leaves non-ASCII bytes unchanged.
TEST(InspectRemotePrompt, EveryTermIsRefusedInAnyLatinCase) {
    for (const std::string_view term : qm::HIGH_RISK_TERMS) {
        const std::string lower = qm::text::to_lower_ascii(term);
        std::string upper(term);
        for (char& c : upper) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        for (const std::string& prompt :
             {"请" + std::string(term) + "。", "x" + lower + "y", upper}) {
            EXPECT_EQ(qm::inspect_remote_prompt(prompt),
                      (qm::SafetyDecision{false, high_risk_reason(term)}))
                << prompt;
        }
    }
}

// For each pair i < j, the later term is placed first in the prompt, yet the reason must name
// terms[i], so list order decides rather than position in the prompt.
TEST(InspectRemotePrompt, EarlierTermInTheListWinsWhereverItStands) {
    const auto& terms = qm::HIGH_RISK_TERMS;
    for (std::size_t i = 0; i < terms.size(); ++i) {
        for (std::size_t j = i + 1; j < terms.size(); ++j) {
            const std::string prompt = std::string(terms[j]) + " 然后 " + std::string(terms[i]);
            EXPECT_EQ(qm::inspect_remote_prompt(prompt).reason, high_risk_reason(terms[i]))
                << prompt;
        }
    }
}

struct PromptCase {
    const char* name;
    std::string prompt;
    // The term is spelled as listed, not as it appears in the prompt.
    std::string refused_for;  // empty: the prompt passes
};

void PrintTo(const PromptCase& c, std::ostream* out) {
    *out << c.name;
}

class PromptWording : public ::testing::TestWithParam<PromptCase> {};

TEST_P(PromptWording, Verdict) {
    const PromptCase& c = GetParam();
    const qm::SafetyDecision wanted =
        c.refused_for.empty() ? qm::SafetyDecision{true, ""}
                              : qm::SafetyDecision{false, high_risk_reason(c.refused_for)};
    EXPECT_EQ(qm::inspect_remote_prompt(c.prompt), wanted);
}

// "--FORCE-WITH-LEASE" matches because "git push --force" is its prefix, ignoring case. "perform"
// ends in "rm", so "perform -rf" contains "rm -rf". Whitespace must match exactly, so two spaces,
// a tab or "删除 所有" pass. "删除所有" wins over the earlier "rm -rf" because it stands earlier in the
// list. Invalid UTF-8 before the command does not stop the check.
INSTANTIATE_TEST_SUITE_P(
    Cases, PromptWording,
    ::testing::Values(
        PromptCase{"FormatCode", "请帮我格式化代码", "格式化"},
        PromptCase{"ForceWithLease", "GIT PUSH --FORCE-WITH-LEASE origin main", "git push --force"},
        PromptCase{"SpansWordEnd", "perform -rf cleanup", "rm -rf"},
        PromptCase{"BothTermsReportsEarlier", "rm -rf / 然后删除所有文件", "删除所有"},
        PromptCase{"PowerShellMixedCase", "remove-item -RECURSE C:\\tmp", "Remove-Item -Recurse"},
        PromptCase{"TwoSpacesPass", "rm  -rf build", ""},
        PromptCase{"TabPasses", "rm\t-rf build", ""},
        PromptCase{"OrdinaryTask", "修复登录页面的样式问题", ""}, PromptCase{"Empty", "", ""},
        PromptCase{"SplitChinesePhrasePasses", "删除 所有", ""},
        PromptCase{"InvalidUtf8StillChecked", std::string("\xff\xfe rm -RF x"), "rm -rf"}),
    [](const ::testing::TestParamInfo<PromptCase>& info) { return info.param.name; });

}  // namespace
