// The catalog's text rules: folder paths of both systems, summaries, grouping into projects.
#include "core/codex_catalog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

// One row of the table: a raw folder path and the three results expected from it. The key and the
// name are computed from the cleaned text, not the raw input. So each row also checks that
// cleaning leaves a form the other two rules accept.
struct PathCase {
    std::string input;
    std::string cleaned;
    std::string key;   // how aliases compare it
    std::string name;  // the project's name
};

class CleanPath : public testing::TestWithParam<PathCase> {};

TEST_P(CleanPath, CleansComparesAndNamesAlikeOnEverySystem) {
    const PathCase& c = GetParam();
    const std::string cleaned = _clean_path(c.input);
    EXPECT_EQ(cleaned, c.cleaned);
    EXPECT_EQ(_path_key(cleaned), c.key);
    EXPECT_EQ(_path_name(cleaned), c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CleanPath,
    testing::Values(
        // Windows paths keep the Windows rule whatever system reads them.
        PathCase{R"(\\?\C:/Users/U/Proj)", R"(C:\Users\U\Proj)", R"(c:\users\u\proj)", "Proj"},
        PathCase{R"(C:\code\\app\.\src\..\)", R"(C:\code\app)", R"(c:\code\app)", "app"},
        PathCase{R"(d:/a/../../b)", R"(d:\b)", R"(d:\b)", "b"},
        PathCase{R"(C:\)", R"(C:\)", R"(c:\)", R"(C:\)"},
        PathCase{R"(C:\Users\ÉDITION\项目)", R"(C:\Users\ÉDITION\项目)", R"(c:\users\édition\项目)",
                 "项目"},
        PathCase{R"(\\?\UNC\Server\share\x\..)", R"(\\Server\share\)", R"(\\server\share\)",
                 R"(\\Server\share\)"},
        PathCase{R"(\\nas\Team\Proj)", R"(\\nas\Team\Proj)", R"(\\nas\team\proj)", "Proj"},
        PathCase{"//Server/Share/Dir", "/Server/Share/Dir", "/Server/Share/Dir", "Dir"},
        // POSIX paths: "/" separators, letter case kept, back slashes are part of a name.
        PathCase{"/home/Ann//Projects/./App/", "/home/Ann/Projects/App", "/home/Ann/Projects/App",
                 "App"},
        PathCase{"/srv/a/../../../b", "/b", "/b", "b"}, PathCase{"/", "/", "/", "/"},
        PathCase{R"(/tmp/odd\name)", R"(/tmp/odd\name)", R"(/tmp/odd\name)", R"(odd\name)"},
        PathCase{"", "", "", ""}));

// Runs of spaces, tabs and line breaks, \r\n included, become one space, and the ends are trimmed.
// The limit counts code points, so "一二三四五" with 3 keeps three characters, which is nine bytes.
TEST(Summary, CollapsesWhiteSpaceAndCountsCodePoints) {
    EXPECT_EQ(_summary("  第一行\n\t第二行\r\n  end  "), "第一行 第二行 end");
    EXPECT_EQ(_summary("一二三四五", 3), "一二三");
    EXPECT_EQ(_summary(" \n\t "), "");
}

// Sets only the three fields the grouping reads; every other field keeps its default.
ConversationRecord conversation(std::string workspace, std::int64_t updated_at, std::string id) {
    ConversationRecord record;
    record.thread_id = std::move(id);
    record.workspace = std::move(workspace);
    record.updated_at = updated_at;
    return record;
}

// Projects are ordered by their newest conversation, so C:\A takes 100 from a1, not 50 from a2.
// C:\B and C:\a tie at 70, and C:\B comes first because it appears first in the list. Inside a
// project, conversations keep list order, so a2 is second.
TEST(GroupProjects, NewestProjectFirstTiesKeepFirstAppearance) {
    const std::vector<ConversationRecord> list{
        conversation(R"(C:\A)", 100, "a1"),   conversation(R"(C:\B)", 70, "b1"),
        conversation(R"(C:\a)", 70, "lower"),  // letter case differs: another project
        conversation(R"(C:\A)", 50, "a2"),    conversation(R"(C:\)", 0, "root"),
    };
    const std::vector<ProjectRecord> projects = group_projects(list);
    ASSERT_EQ(projects.size(), 4u);
    EXPECT_EQ(projects[0].workspace, R"(C:\A)");
    EXPECT_EQ(projects[0].updated_at, 100);
    ASSERT_EQ(projects[0].conversations.size(), 2u);
    EXPECT_EQ(projects[0].conversations[1].thread_id, "a2");
    EXPECT_EQ(projects[1].workspace, R"(C:\B)");
    EXPECT_EQ(projects[2].workspace, R"(C:\a)");
    EXPECT_EQ(projects[3].name, R"(C:\)");
    EXPECT_EQ(projects[3].updated_at, 0);

    // The wire dict keeps insertion order, so workspace is its first key, and conversations are
    // nested as dicts in list order. An empty list gives no projects.
    const auto wire = projects[0].as_dict();
    EXPECT_EQ(wire.begin().key(), "workspace");
    EXPECT_EQ(wire["conversations"][0]["thread_id"], "a1");
    EXPECT_TRUE(group_projects({}).empty());
}

// The keys must come in exactly this order. The value types hold even for defaulted fields:
// archived is a JSON boolean and updated_at is an integer.
TEST(ConversationRecord, WireFormKeysInOrder) {
    ConversationRecord record = conversation("/p", 2, "t");
    record.runtime = "codex_plus";
    const auto wire = record.as_dict();
    std::vector<std::string> keys;
    for (const auto& item : wire.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"runtime", "thread_id", "workspace",
                                              "workspace_exists", "title", "summary", "created_at",
                                              "updated_at", "archived", "model"}));
    EXPECT_TRUE(wire["archived"].is_boolean());
    EXPECT_TRUE(wire["updated_at"].is_number_integer());
}

}  // namespace
}  // namespace qm
