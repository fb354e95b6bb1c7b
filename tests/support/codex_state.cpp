/*
 * Builds a Codex state database for tests. The constructor creates the folder and the file,
 * switches the database to WAL and loads the recorded threads schema. insert then adds one row per
 * call, so rows can only go in after construction, because the table comes from that schema.
 */
#include "support/codex_state.h"

#include "core/codex_catalog.h"
#include "support/test_env.h"

namespace qm::test {

// The comma expression creates the directory before db_ opens its file, since a member initializer
// is the only code that runs before db_ is built. If the folder already exists, the call returns
// false and that result is discarded.
CodexStateDb::CodexStateDb(const std::filesystem::path& codex_home)
    : db_((std::filesystem::create_directories(codex_home), codex_home / CODEX_STATE_DATABASE)) {
    db_.set_journal_mode("wal");
    // The recorded schema holds several statements; SQLite's exec runs them in turn.
    db_.exec(read_text(test::peers_dir() / "recorded" / "codex-0.169.0-threads.sql"));
}

void CodexStateDb::insert(const ThreadRow& row) {
    SqliteStatement insert = db_.prepare(
        "INSERT INTO threads (id, rollout_path, created_at, updated_at, source, model_provider, "
        "cwd, title, sandbox_policy, approval_mode, has_user_event, archived, model, preview) "
        "VALUES (?, ?, ?, ?, 'exec', 'quenmoral', ?, ?, 'read-only', 'never', ?, ?, ?, ?)");
    insert.bind(1, row.id).bind(2, row.rollout_path).bind(3, row.created_at);
    insert.bind(4, row.updated_at).bind(5, row.cwd).bind(6, row.title);
    // SQLite has no boolean type, so both flags are stored as the integers 0 or 1.
    insert.bind(7, std::int64_t{row.has_user_event ? 1 : 0});
    insert.bind(8, std::int64_t{row.archived ? 1 : 0});
    // An empty optional is stored as SQL NULL, not as an empty string.
    if (row.model) {
        insert.bind(9, *row.model);
    } else {
        insert.bind_null(9);
    }
    insert.bind(10, row.preview);
    insert.run();
}

}  // namespace qm::test
