#pragma once

// A thin owner of one SQLite connection and its prepared statements. Values always travel as
// bound parameters; SQL text is only ever a constant of the caller.
//
// A connection is not meant to be shared between threads without the caller's own lock: error
// texts are per connection, and a statement's bindings belong to whoever holds it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace qm {

// A database failure; what() is a Chinese sentence followed by SQLite's own text.
class SqliteError : public std::runtime_error {
  public:
    SqliteError(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
    // SQLite's extended result code.
    int code() const { return code_; }

  private:
    int code_;
};

class SqliteStatement {
  public:
    SqliteStatement(SqliteStatement&& other) noexcept;
    SqliteStatement& operator=(SqliteStatement&& other) noexcept;
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;
    ~SqliteStatement();

    // Parameter indexes start at 1, as in SQL.
    SqliteStatement& bind(int index, std::string_view text);
    SqliteStatement& bind(int index, std::int64_t value);
    SqliteStatement& bind_null(int index);

    // True while a result row is ready; false once the statement has finished.
    bool step();
    // Runs the statement to its end, ignoring any rows.
    void run();
    // Makes the statement ready to run again with fresh bindings.
    void reset();

    int column_count() const;
    bool column_is_null(int index) const;
    std::string column_text(int index) const;
    std::int64_t column_int64(int index) const;

  private:
    friend class SqliteDb;
    SqliteStatement(sqlite3* db, sqlite3_stmt* statement) : db_(db), statement_(statement) {}
    void check_bind(int result, int index) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* statement_ = nullptr;
};

class SqliteDb {
  public:
    enum class Mode {
        ReadWriteCreate,  // opens or creates the file
        ReadOnly,         // someone else's database: never written
    };

    // Throws SqliteError when the file cannot be opened (or, read-only, does not exist).
    explicit SqliteDb(const std::filesystem::path& path, Mode mode = Mode::ReadWriteCreate);
    SqliteDb(SqliteDb&& other) noexcept;
    SqliteDb& operator=(SqliteDb&& other) noexcept;
    SqliteDb(const SqliteDb&) = delete;
    SqliteDb& operator=(const SqliteDb&) = delete;
    ~SqliteDb();

    // Runs constant SQL without parameters (schema, pragmas without results).
    void exec(std::string_view sql);
    SqliteStatement prepare(std::string_view sql);

    // How long a statement waits for another connection's lock before failing.
    void set_busy_timeout(std::chrono::milliseconds timeout);

    // Switches the journal mode and returns the mode now in force (lower case, e.g. "wal");
    // some file systems cannot hold a WAL and keep the previous mode.
    std::string set_journal_mode(std::string_view mode);

    std::int64_t last_insert_rowid() const;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    sqlite3* db_ = nullptr;
};

}  // namespace qm
