#include "core/audit.h"

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/clock.h"
#include "core/text.h"
#include "platform/utf8_path.h"

namespace qm {
namespace {

constexpr std::string_view CREATE_EVENTS =
    "CREATE TABLE IF NOT EXISTS events ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "created_at TEXT NOT NULL, "
    "level TEXT NOT NULL, "
    "category TEXT NOT NULL, "
    "channel TEXT NOT NULL, "
    "message TEXT NOT NULL)";

constexpr std::string_view INSERT_EVENT =
    "INSERT INTO events(created_at, level, category, channel, message) VALUES (?, ?, ?, ?, ?)";

constexpr std::string_view SELECT_RECENT =
    "SELECT created_at, level, category, channel, message FROM events ORDER BY id DESC LIMIT ?";

// A second copy of the program may hold the write lock for a moment; wait for it rather than
// lose the line, but never hang the caller for long.
constexpr std::chrono::milliseconds BUSY_TIMEOUT{5000};

const std::filesystem::path& with_parent_folders(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) {
            throw std::runtime_error("无法创建数据目录 " +
                                     text::sanitize_utf8(platform::path_to_utf8(parent)) + "：" +
                                     error.message());
        }
    }
    return path;
}

SqliteDb open_log(const std::filesystem::path& path) {
    SqliteDb db(with_parent_folders(path));
    db.set_busy_timeout(BUSY_TIMEOUT);
    db.set_journal_mode("wal");
    db.exec(CREATE_EVENTS);
    return db;
}

}  // namespace

AuditStore::AuditStore(std::filesystem::path path)
    : path_(std::move(path)),
      db_(open_log(path_)),
      insert_(db_.prepare(INSERT_EVENT)),
      select_recent_(db_.prepare(SELECT_RECENT)) {}

void AuditStore::add(std::string_view level, std::string_view category, std::string_view message,
                     std::string_view channel) {
    const std::string created_at = local_timestamp();
    const std::string clean_level = text::sanitize_utf8(level);
    const std::string clean_category = text::sanitize_utf8(category);
    const std::string clean_channel = text::sanitize_utf8(channel);
    const std::string clean_message = text::sanitize_utf8(message);

    const std::lock_guard lock(mutex_);
    // Autocommit: the row is its own transaction and is on disk when run() returns.
    insert_.reset();
    insert_.bind(1, created_at)
        .bind(2, clean_level)
        .bind(3, clean_category)
        .bind(4, clean_channel)
        .bind(5, clean_message);
    insert_.run();
}

std::vector<AuditEvent> AuditStore::recent(int limit) const {
    if (limit < 0) {
        throw std::invalid_argument("读取条数不能为负数");
    }
    std::vector<AuditEvent> events;
    const std::lock_guard lock(mutex_);
    select_recent_.reset();
    select_recent_.bind(1, static_cast<std::int64_t>(limit));
    while (select_recent_.step()) {
        events.push_back(AuditEvent{select_recent_.column_text(0), select_recent_.column_text(1),
                                    select_recent_.column_text(2), select_recent_.column_text(3),
                                    select_recent_.column_text(4)});
    }
    select_recent_.reset();
    return events;
}

}  // namespace qm
