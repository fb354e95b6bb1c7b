/*
 * Wraps one SQLite connection and the statements prepared on it, turning every failing result into
 * a SqliteError with a Chinese message and the connection's extended code. SqliteDb opens the
 * file, enables extended codes and hands out statements through prepare(); each statement keeps
 * the raw connection only to read its error text. Both types are move-only, and a moved-from
 * object holds null handles, which SQLite's close and finalize calls accept.
 */
#include "core/sqlite_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <climits>
#include <utility>

#include "core/text.h"
#include "platform/utf8_path.h"

namespace qm {
namespace {

// With no connection, or a null message from it, this falls back to the generic text for the code.
std::string database_message(sqlite3* db, int code) {
    const char* detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    return std::string("数据库操作失败：") + (detail != nullptr ? detail : sqlite3_errstr(code));
}

[[noreturn]] void fail(sqlite3* db, int code) {
    const int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
    throw SqliteError(database_message(db, code), extended);
}

// SQLite takes lengths as int, so longer text is refused before any SQLite call.
int checked_length(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
        throw SqliteError("数据库操作失败：文本过长", SQLITE_TOOBIG);
    }
    return static_cast<int>(text.size());
}

}  // namespace

// ---- SqliteStatement ----

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      statement_(std::exchange(other.statement_, nullptr)) {}

// The old statement is finalized first so it does not leak; the self-check keeps a self-move from
// finalizing its own handle.
SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(statement_);
        db_ = std::exchange(other.db_, nullptr);
        statement_ = std::exchange(other.statement_, nullptr);
    }
    return *this;
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(statement_);
}

// SQLITE_RANGE gets a message naming the index; other bind failures use the connection's text.
void SqliteStatement::check_bind(int result, int index) const {
    if (result == SQLITE_RANGE) {
        throw SqliteError("数据库操作失败：参数序号 " + std::to_string(index) + " 超出范围",
                          SQLITE_RANGE);
    }
    if (result != SQLITE_OK) {
        fail(db_, result);
    }
}

SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer may go away at once.
    check_bind(
        sqlite3_bind_text(statement_, index, text.data(), checked_length(text), SQLITE_TRANSIENT),
        index);
    return *this;
}

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
    check_bind(sqlite3_bind_int64(statement_, index, static_cast<sqlite3_int64>(value)), index);
    return *this;
}

SqliteStatement& SqliteStatement::bind_null(int index) {
    check_bind(sqlite3_bind_null(statement_, index), index);
    return *this;
}

bool SqliteStatement::step() {
    const int result = sqlite3_step(statement_);
    if (result == SQLITE_ROW) {
        return true;
    }
    if (result == SQLITE_DONE) {
        return false;
    }
    // Leave the statement reusable; the error text stays on the connection until the next call.
    const SqliteError error(database_message(db_, result), sqlite3_extended_errcode(db_));
    // The error was captured before this, so the reset cannot change what is thrown.
    sqlite3_reset(statement_);
    throw error;
}

void SqliteStatement::run() {
    while (step()) {
    }
}

// Reset alone keeps the old bindings; clearing them sets every parameter back to NULL.
void SqliteStatement::reset() {
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
}

int SqliteStatement::column_count() const {
    return sqlite3_column_count(statement_);
}

bool SqliteStatement::column_is_null(int index) const {
    return sqlite3_column_type(statement_, index) == SQLITE_NULL;
}

std::string SqliteStatement::column_text(int index) const {
    // Text first, then its length: the documented order that keeps the pointer valid.
    const auto* bytes = sqlite3_column_text(statement_, index);
    const int size = sqlite3_column_bytes(statement_, index);
    // A SQL NULL gives a null pointer and so an empty string; column_is_null tells the two apart.
    if (bytes == nullptr) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

std::int64_t SqliteStatement::column_int64(int index) const {
    return static_cast<std::int64_t>(sqlite3_column_int64(statement_, index));
}

// ---- SqliteDb ----

SqliteDb::SqliteDb(const std::filesystem::path& path, Mode mode) : path_(path) {
    int flags = SQLITE_OPEN_FULLMUTEX;
    flags |= mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY
                                    : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    const std::string name = platform::path_to_utf8(path);
    const int result = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
    // A failed open may still allocate a handle. Its text is read and then it is closed here,
    // because a constructor that throws gets no destructor call.
    if (result != SQLITE_OK) {
        const std::string detail =
            db_ != nullptr ? sqlite3_errmsg(db_) : std::string(sqlite3_errstr(result));
        const int extended = db_ != nullptr ? sqlite3_extended_errcode(db_) : result;
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw SqliteError("无法打开数据库 " + text::sanitize_utf8(name) + "：" + detail, extended);
    }
    // From here on, fail() and SqliteError::code() see extended codes, such as
    // SQLITE_CONSTRAINT_UNIQUE rather than SQLITE_CONSTRAINT.
    sqlite3_extended_result_codes(db_, 1);
}

SqliteDb::SqliteDb(SqliteDb&& other) noexcept
    : path_(std::move(other.path_)), db_(std::exchange(other.db_, nullptr)) {}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
    if (this != &other) {
        sqlite3_close_v2(db_);
        path_ = std::move(other.path_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

SqliteDb::~SqliteDb() {
    // close_v2 defers the close until every statement is finalized, so order never matters.
    sqlite3_close_v2(db_);
}

// The copy gives sqlite3_exec a NUL-terminated text; unlike prepare(), exec runs every statement
// in it.
void SqliteDb::exec(std::string_view sql) {
    const std::string text(sql);
    char* message = nullptr;
    const int result = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (result != SQLITE_OK) {
        // SQLite allocated the message, so it is freed with sqlite3_free before the throw.
        std::string detail = message != nullptr ? message : sqlite3_errstr(result);
        sqlite3_free(message);
        throw SqliteError("数据库操作失败：" + detail, sqlite3_extended_errcode(db_));
    }
}

SqliteStatement SqliteDb::prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    const int result = sqlite3_prepare_v2(db_, sql.data(), checked_length(sql), &statement, &tail);
    if (result != SQLITE_OK) {
        fail(db_, result);
    }
    // Blank or comment-only SQL compiles to no statement while still returning SQLITE_OK.
    if (statement == nullptr) {
        throw SqliteError("数据库操作失败：语句为空", SQLITE_MISUSE);
    }
    // The statement is wrapped before the tail check so that a refusal still finalizes it.
    SqliteStatement prepared(db_, statement);
    // One statement per call; anything after it would be silently ignored otherwise.
    const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
    if (!text::trim(rest).empty() && text::trim(rest) != ";") {
        throw SqliteError("数据库操作失败：一次只能准备一条语句", SQLITE_MISUSE);
    }
    return prepared;
}

void SqliteDb::set_busy_timeout(std::chrono::milliseconds timeout) {
    // Negative waits become 0, which turns waiting off; values past INT_MAX are capped.
    const auto clamped = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, INT_MAX);
    const int result = sqlite3_busy_timeout(db_, static_cast<int>(clamped));
    if (result != SQLITE_OK) {
        fail(db_, result);
    }
}

std::string SqliteDb::set_journal_mode(std::string_view mode) {
    // PRAGMA values cannot be bound, so only SQLite's own mode names are accepted.
    static constexpr std::array<std::string_view, 6> MODES{"delete", "truncate", "persist",
                                                           "memory", "wal",      "off"};
    const std::string wanted = text::to_lower_ascii(mode);
    if (std::find(MODES.begin(), MODES.end(), wanted) == MODES.end()) {
        throw std::invalid_argument("未知的数据库日志模式：" + text::sanitize_utf8(mode));
    }
    SqliteStatement statement = prepare("PRAGMA journal_mode=" + wanted);
    std::string now;
    if (statement.step()) {
        now = text::to_lower_ascii(statement.column_text(0));
    }
    statement.run();
    return now;
}

// This is the rowid of the latest successful INSERT on this connection, or 0 if there has been
// none.
std::int64_t SqliteDb::last_insert_rowid() const {
    return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db_));
}

}  // namespace qm
