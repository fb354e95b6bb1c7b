#pragma once

// The program's only log: every log line, task change and phone pairing becomes one row of
// audit.db. Rows are only ever added.

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/sqlite_db.h"

namespace qm {

// One row of the log, in the order `recent` reads its columns.
struct AuditEvent {
    std::string created_at;
    std::string level;
    std::string category;
    std::string channel;
    std::string message;

    bool operator==(const AuditEvent&) const = default;
};

class AuditStore {
  public:
    static constexpr int DEFAULT_RECENT_LIMIT = 200;

    // Creates the missing folders and the database, switches it to WAL and makes sure the
    // events table exists. Any failure is thrown: without its log the program does not start.
    explicit AuditStore(std::filesystem::path path);

    // Stamps the local time and commits one row at once. Text that is not valid UTF-8 is
    // stored with U+FFFD in place of the broken bytes so every reader can decode the log.
    void add(std::string_view level, std::string_view category, std::string_view message,
             std::string_view channel = "desktop");

    // The newest `limit` rows, newest first. A negative limit is refused: SQLite would read it
    // as "no limit" and hand back the whole log.
    std::vector<AuditEvent> recent(int limit = DEFAULT_RECENT_LIMIT) const;

    // The database file; the remote gateway keeps its own files beside it.
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    // One connection for every thread; the lock keeps each insert-and-commit whole and
    // keeps the connection's error text with the call that caused it.
    mutable std::mutex mutex_;
    mutable SqliteDb db_;
    mutable SqliteStatement insert_;
    mutable SqliteStatement select_recent_;
};

}  // namespace qm
