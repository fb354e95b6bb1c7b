// The catalog and the history on real SQLite files with the schema Codex 0.169 writes, and on
// rollout files: filters, aliases, limits, missing pieces, bad input, and a Codex that writes
// while we read.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/codex_catalog.h"
#include "core/codex_history.h"
#include "core/sqlite_db.h"
#include "platform/utf8_path.h"
#include "support/codex_state.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each test gets a fresh temporary folder, and CODEX_HOME points at a codex-home inside it that
// nothing has created yet, so the readers find no state database unless a test makes one. Members
// are initialised in declaration order, so dir must come before home, and home before the
// environment entry that uses it.
class CodexFiles : public testing::Test {
  protected:
    test::TempDir dir;
    fs::path home = dir / "codex-home";
    test::ScopedEnv codex_home_env{"CODEX_HOME", home.string()};
};

class CodexCatalog : public CodexFiles {
  protected:
    // The state database is created under home before each test body, so every catalog test starts
    // from a database the helper built and adds its own rows.
    void SetUp() override { state = std::make_unique<test::CodexStateDb>(home); }
    std::unique_ptr<test::CodexStateDb> state;
};

// Collects thread ids in the order returned, so one comparison checks both which rows qualified
// and how they were ordered.
std::vector<std::string> ids(const std::vector<ConversationRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
        out.push_back(r.thread_id);
    }
    return out;
}

// With CODEX_HOME naming a folder that does not exist, all three readers return empty results
// instead of throwing.
TEST_F(CodexFiles, NoDatabaseGivesNothingWithoutError) {
    EXPECT_TRUE(load_codex_catalog().empty());
    EXPECT_TRUE(load_conversation_messages("any").empty());
    EXPECT_EQ(build_resume_context("any"), "");
}

// Five rows, of which "no-cwd" (empty cwd) and "no-user-event" are dropped even though their
// updated_at values of 99 and 98 are the highest. The other three come back newest first by
// updated_at: 60, 50, 40.
TEST_F(CodexCatalog, RecordsFromTheRowsThatQualify) {
    const fs::path live = dir / "live project";
    fs::create_directories(live);
    const std::string long_title(200, 'T');
    state->insert({.id = "untitled", .cwd = platform::path_to_utf8(live), .updated_at = 60});
    // One row mixes a Windows extended-length prefix with forward slashes, a line break in the
    // title and a tab in the preview.
    state->insert({.id = "lines",
                   .cwd = R"(\\?\C:/Work/Proj)",
                   .title = "第一行\n第二行",
                   .preview = "预览\t内容",
                   .created_at = 10,
                   .updated_at = 50,
                   .archived = true,
                   .model = "gpt-5-codex"});
    state->insert({.id = "preview-only",
                   .cwd = "/gone/away",
                   .title = "",
                   .preview = long_title,
                   .updated_at = 40,
                   .has_user_event = false});
    state->insert({.id = "no-cwd", .cwd = "", .title = "x", .updated_at = 99});
    state->insert({.id = "no-user-event",
                   .cwd = "/x",
                   .title = "x",
                   .updated_at = 98,
                   .has_user_event = false});

    const auto records = load_codex_catalog();
    ASSERT_EQ(ids(records), (std::vector<std::string>{"untitled", "lines", "preview-only"}));

    // A row with neither title nor preview gets the fixed placeholder title. A record with no
    // stored runtime is tagged "codex".
    EXPECT_EQ(records[0].title, "未命名对话");
    EXPECT_EQ(records[0].summary, "");
    EXPECT_EQ(records[0].model, "");
    EXPECT_TRUE(records[0].workspace_exists);
    EXPECT_EQ(records[0].runtime, "codex");

    EXPECT_EQ(records[1].workspace, R"(C:\Work\Proj)");
    EXPECT_FALSE(records[1].workspace_exists);
    // Line breaks and tabs each collapse into a single space.
    EXPECT_EQ(records[1].title, "第一行 第二行");
    EXPECT_EQ(records[1].summary, "预览 内容");
    EXPECT_EQ(records[1].created_at, 10);
    EXPECT_TRUE(records[1].archived);
    EXPECT_EQ(records[1].model, "gpt-5-codex");

    // A deleted folder stays listed, marked.
    EXPECT_EQ(records[2].workspace, "/gone/away");
    EXPECT_FALSE(records[2].workspace_exists);
    // With an empty title, the title is taken from the preview, cut from 200 characters to 180,
    // while the summary keeps the whole preview.
    EXPECT_EQ(records[2].title, std::string(180, 'T'));
    EXPECT_EQ(records[2].summary, long_title);
}

// Alias keys match Windows paths regardless of case and trailing separator: "c:/old/PROJ/" matches
// C:\Old\Proj, and the target comes back as D:\New\Proj. "/home/u/Old/" maps to "/srv/new/", which
// is returned without its trailing slash.
TEST_F(CodexCatalog, AliasesMapRecordedFolders) {
    state->insert({.id = "win", .cwd = R"(C:\Old\Proj)", .title = "a", .updated_at = 3});
    state->insert({.id = "posix", .cwd = "/home/u/Old", .title = "b", .updated_at = 2});
    state->insert({.id = "posix-case", .cwd = "/home/u/old", .title = "c", .updated_at = 1});
    const StringMap aliases{{"c:/old/PROJ/", R"(D:/New/Proj)"}, {"/home/u/Old/", "/srv/new/"}};

    const auto records = load_codex_catalog(500, aliases);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].workspace, R"(D:\New\Proj)");
    EXPECT_EQ(records[1].workspace, "/srv/new");
    // POSIX folders compare with their case: another folder, not merged.
    EXPECT_EQ(records[2].workspace, "/home/u/old");
    // Three project groups, so the lower-case POSIX folder stays a project of its own.
    EXPECT_EQ(group_projects(records).size(), 3u);
}

TEST_F(CodexCatalog, OnlyTheMostRecentlyUpdatedWithinTheLimit) {
    // One transaction wraps all 600 inserts, so they commit once.
    state->db().exec("BEGIN");
    for (int i = 0; i < 600; ++i) {
        state->insert({.id = "t" + std::to_string(i), .cwd = "/p", .title = "x", .updated_at = i});
    }
    state->db().exec("COMMIT");
    const auto records = load_codex_catalog();
    // The default limit keeps 500 of the 600 rows, newest first: t599 down to t100 (600 − 500 =
    // 100).
    ASSERT_EQ(records.size(), 500u);
    EXPECT_EQ(records.front().thread_id, "t599");
    EXPECT_EQ(records.back().thread_id, "t100");
    EXPECT_EQ(ids(load_codex_catalog(2)), (std::vector<std::string>{"t599", "t598"}));
}

// The "codex_plus" runtime reads the database under CODEX_PLUS_CODEX_HOME and ignores CODEX_HOME's
// row. An unknown runtime name is rejected with invalid_argument rather than read as either
// folder.
TEST_F(CodexCatalog, OtherRuntimeReadsItsOwnFolder) {
    const fs::path plus_home = dir / "plus-home";
    test::ScopedEnv plus("CODEX_PLUS_CODEX_HOME", plus_home.string());
    test::CodexStateDb plus_state(plus_home);
    plus_state.insert({.id = "plus", .cwd = "/p", .title = "x", .updated_at = 1});
    state->insert({.id = "native", .cwd = "/p", .title = "x", .updated_at = 1});
    const auto records = load_codex_catalog(500, std::nullopt, "codex_plus");
    ASSERT_EQ(ids(records), std::vector<std::string>{"plus"});
    EXPECT_EQ(records[0].runtime, "codex_plus");
    EXPECT_THROW(load_codex_catalog(500, std::nullopt, "other"), std::invalid_argument);
}

// The table lacks columns that the rows in other tests fill (rollout_path and model among them).
// Each reader throws SqliteError instead of returning an empty result as it does when the database
// is missing.
TEST_F(CodexFiles, ThreadsTableWithoutAColumnIsTheCallersFailure) {
    fs::create_directories(home);
    {
        // The inner scope ends db's lifetime before the readers run.
        SqliteDb db(home / CODEX_STATE_DATABASE);
        db.exec(
            "CREATE TABLE threads (id TEXT, cwd TEXT, title TEXT, preview TEXT, "
            "created_at INTEGER, updated_at INTEGER, archived INTEGER, has_user_event INTEGER)");
    }
    EXPECT_THROW(load_codex_catalog(), SqliteError);
    EXPECT_THROW(load_conversation_messages("x"), SqliteError);
    EXPECT_THROW(build_resume_context("x"), SqliteError);
}

// A file that exists but is not SQLite is treated as an error, not as a missing database.
TEST_F(CodexFiles, NotADatabaseIsTheCallersFailure) {
    test::write_text(home / CODEX_STATE_DATABASE, "this is not SQLite");
    EXPECT_THROW(load_codex_catalog(), SqliteError);
    EXPECT_THROW(load_conversation_messages("x"), SqliteError);
}

// ---- a writer holding the database ----

// Codex keeps its state database in WAL mode: its open write transaction neither blocks our
// read nor is blocked by it, and we leave no reader behind.
TEST_F(CodexCatalog, CodexWritingMeanwhileNeitherBlocksNorIsBlocked) {
    state->insert({.id = "committed", .cwd = "/p", .title = "x", .updated_at = 1});
    SqliteDb writer(home / CODEX_STATE_DATABASE);
    // With a zero busy time-out, any lock our read left behind would make the writer's statements
    // fail at once, so the test fails rather than hangs.
    writer.set_busy_timeout(0ms);
    // BEGIN IMMEDIATE takes the write lock before any change, so the transaction is open for the
    // whole read that follows.
    writer.exec("BEGIN IMMEDIATE");
    SqliteStatement insert = writer.prepare(
        "INSERT INTO threads (id, rollout_path, created_at, updated_at, source, model_provider, "
        "cwd, title, sandbox_policy, approval_mode, has_user_event) "
        "VALUES ('pending', '', 0, 2, 'exec', 'p', '/p', 'y', 's', 'a', 1)");
    insert.run();

    // The read sees the last committed snapshot: the uncommitted "pending" row is invisible.
    // Reading messages of a thread with no rollout path gives nothing.
    EXPECT_EQ(ids(load_codex_catalog()), std::vector<std::string>{"committed"});
    EXPECT_TRUE(load_conversation_messages("committed").empty());
    writer.exec("COMMIT");
    // Once committed, "pending" (updated_at 2) sorts ahead of "committed" (updated_at 1).
    EXPECT_EQ(ids(load_codex_catalog()), (std::vector<std::string>{"pending", "committed"}));

    // A checkpoint that must wait for every reader goes through at once: no reader is left.
    SqliteStatement checkpoint = writer.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    // The first column of wal_checkpoint's result is 0 when the checkpoint completed and 1 when a
    // reader blocked it.
    ASSERT_TRUE(checkpoint.step());
    EXPECT_EQ(checkpoint.column_int64(0), 0) << "a reader still holds the database";
}

// With a rollback journal, a writer that has not yet committed still lets us read, and its
// commit, which needs every reader gone, succeeds without waiting.
TEST_F(CodexFiles, RollbackJournalWriterCommitsRightAfterOurRead) {
    test::CodexStateDb state(home);
    // This state database is switched to a rollback journal, unlike the WAL default of the test
    // above.
    state.db().set_journal_mode("delete");
    state.insert({.id = "a", .cwd = "/p", .title = "x", .updated_at = 1});
    SqliteDb writer(home / CODEX_STATE_DATABASE);
    writer.set_busy_timeout(0ms);
    writer.exec("BEGIN IMMEDIATE");
    // The writer now holds the reserved lock with an uncommitted change to every title.
    writer.exec("UPDATE threads SET title = 'changed'");

    const auto before = load_codex_catalog();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].title, "x");
    // COMMIT needs every shared lock released. With the writer's zero time-out, a lock our read
    // still held would make this throw.
    EXPECT_NO_THROW(writer.exec("COMMIT"));
    EXPECT_EQ(load_codex_catalog()[0].title, "changed");
}

// A writer that holds the database exclusively is waited for, up to the busy time-out, and
// then reported to the caller rather than hanging or returning a wrong empty list.
TEST_F(CodexFiles, ExclusiveWriterIsWaitedForThenReported) {
    test::CodexStateDb state(home);
    state.db().set_journal_mode("delete");
    state.insert({.id = "a", .cwd = "/p", .title = "x", .updated_at = 1});
    SqliteDb writer(home / CODEX_STATE_DATABASE);
    // BEGIN EXCLUSIVE on a rollback journal shuts every reader out until the writer ends.
    writer.exec("BEGIN EXCLUSIVE");
    writer.exec("UPDATE threads SET title = 'changed'");

    // Times the failed read: it must have waited at least 2.5 s of busy time-out before throwing,
    // but far less than 30 s.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(load_codex_catalog(), SqliteError);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 2500ms) << "the read gave up without the busy wait";
    EXPECT_LT(waited, 30s);
    // After the rollback the title is back to "x" and the row reads normally again.
    writer.exec("ROLLBACK");
    EXPECT_EQ(load_codex_catalog().size(), 1u);
}

// ---- history files ----

class CodexHistory : public CodexCatalog {
  protected:
    // Writes a rollout file below home/sessions (subfolders allowed in name) and returns its
    // absolute path.
    fs::path write_rollout(const std::string& name, const std::string& content) {
        const fs::path path = home / "sessions" / name;
        test::write_text(path, content);
        return path;
    }
    // Adds a thread row whose rollout_path is stored exactly as given, empty or relative included.
    void add_thread(const std::string& id, const std::string& rollout_path) {
        state->insert(
            {.id = id, .cwd = "/p", .title = "t", .updated_at = 1, .rollout_path = rollout_path});
    }
};

// One rollout line in the older event_msg form with a fixed timestamp. kind is "user_message" or
// "agent_message".
std::string legacy_line(const std::string& kind, const std::string& message) {
    return nlohmann::json{{"timestamp", "2025-03-01T01:02:03.000Z"},
                          {"type", "event_msg"},
                          {"payload", {{"type", kind}, {"message", message}}}}
        .dump();
}

// An unknown id, an empty rollout path, a missing file, an empty id and an id shaped like SQL all
// give no messages and an empty context. Only "real" reads back its one message.
TEST_F(CodexHistory, MissingPiecesGiveAnEmptyConversation) {
    write_rollout("real.jsonl", legacy_line("user_message", "hi") + "\n");
    add_thread("empty-path", "");
    add_thread("missing-file", platform::path_to_utf8(home / "sessions" / "gone.jsonl"));
    add_thread("real", platform::path_to_utf8(home / "sessions" / "real.jsonl"));

    for (const char* id : {"no-such-thread", "empty-path", "missing-file", "", "real' OR '1'='1"}) {
        EXPECT_TRUE(load_conversation_messages(id).empty()) << id;
        EXPECT_EQ(build_resume_context(id), "") << id;
    }
    // No row means no path at all, rather than an empty one.
    EXPECT_FALSE(_rollout_path("no-such-thread", "codex"));
    EXPECT_EQ(load_conversation_messages("real").size(), 1u);
}

// The recorded fixture is copied into a dated subfolder, so it can be named both by a relative and
// by an absolute path.
TEST_F(CodexHistory, RecordedRolloutReadsBackThroughTheDatabase) {
    const fs::path rollout = write_rollout(
        "2025/03/01/rollout.jsonl",
        test::read_text(test::peers_dir() / "recorded" / "codex-0.169.0-rollout.jsonl"));
    // A relative path names a file in Codex's own folder.
    add_thread("relative", "sessions/2025/03/01/rollout.jsonl");
    add_thread("absolute", platform::path_to_utf8(rollout));
    // The relative path is resolved against the Codex home folder.
    EXPECT_EQ(_rollout_path("relative", "codex"), rollout);

    const auto messages = load_conversation_messages("absolute");
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(load_conversation_messages("relative"), messages);
    // ordered_json keeps insertion order, so comparing the dumps checks the key order of as_dict
    // too: position, role, content, created_at.
    EXPECT_EQ(messages[0].as_dict().dump(),
              nlohmann::ordered_json({{"position", 0},
                                      {"role", "user"},
                                      {"content", "请看看 <main.py> & \"说明\""},
                                      {"created_at", messages[0].created_at}})
                  .dump());
    // The context alternates 用户： and Codex： blocks separated by blank lines. Markup characters and
    // quotes in the answers are kept as written.
    const std::string context = build_resume_context("absolute");
    EXPECT_TRUE(
        context.starts_with("用户：请看看 <main.py> & \"说明\"\n\nCodex：我看过了 main.py"));
    EXPECT_TRUE(
        context.ends_with("\n\n用户：第二个问题\n\nCodex：第二轮：已处理 <b>粗体</b> & "
                          "\"引号\" 'x'。\n下一步\n- 运行测试"));
    // With 10 as the second argument only the last answer remains, and it is kept whole although
    // it is longer than 10 characters.
    EXPECT_EQ(build_resume_context("absolute", 10),
              "Codex：第二轮：已处理 <b>粗体</b> & \"引号\" 'x'。\n下一步\n- 运行测试");
}

TEST_F(CodexHistory, LinesLongerThanAReadChunkAndNoFinalLineBreak) {
    // 3 << 19 is 1,572,864 bytes, one and a half chunks of 1 MiB each.
    const std::string big(3 << 19, 'x');  // one and a half of the reader's chunks
    // The response_item line whose payload is a bare string yields no message, the huge agent
    // message spans chunk boundaries, and the last line has no line break, yet it is still read:
    // three messages in all.
    const std::string content = legacy_line("user_message", "先问") + "\n" +
                                "{\"type\":\"response_item\",\"payload\":\"" + big + "\"}\n" +
                                legacy_line("agent_message", big) + "\n" +
                                legacy_line("user_message", "最后一句");
    add_thread("big", platform::path_to_utf8(write_rollout("big.jsonl", content)));
    const auto messages = load_conversation_messages("big");
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].content, "先问");
    EXPECT_TRUE(messages[1].content.starts_with("xxxx"));
    // The over-long answer is cut and ends with the hidden-details note.
    EXPECT_TRUE(messages[1].content.ends_with("（后面的技术细节已隐藏）"));
    EXPECT_EQ(messages[2].content, "最后一句");
}

// A folder named like a rollout file cannot be read as one, so runtime_error reaches the caller
// instead of an empty conversation.
TEST_F(CodexHistory, UnreadableRolloutIsTheCallersFailure) {
    fs::create_directories(home / "sessions" / "a-folder.jsonl");
    add_thread("folder", platform::path_to_utf8(home / "sessions" / "a-folder.jsonl"));
    EXPECT_THROW(load_conversation_messages("folder"), std::runtime_error);
}

}  // namespace
}  // namespace qm
