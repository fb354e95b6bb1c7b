// The audit log on a real SQLite file, read back both through the store and through a second,
// independent connection.
#include "core/audit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/regex.h"
#include "core/settings.h"
#include "core/sqlite_db.h"
#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

// A fresh fixture, with its own temporary folder, is built for each test. rows_on_disk opens its
// own read-only connections, so the checks see what reached the file rather than what the store
// reports.
class AuditStoreTest : public ::testing::Test {
  protected:
    // The path sits inside the fixture's folder, so no test touches a real data folder.
    fs::path db_path() const { return dir_ / "data" / "audit.db"; }

    // Everything in the file, oldest first, as another reader of the file sees it.
    std::vector<std::pair<std::int64_t, std::string>> rows_on_disk() const {
        // A separate read-only connection sees only committed rows that are in the file and its
        // WAL, never state held inside the store's own connection.
        qm::SqliteDb reader(db_path(), qm::SqliteDb::Mode::ReadOnly);
        // Ordering by id gives insertion order, the reverse of what recent() returns.
        auto select = reader.prepare("SELECT id, message FROM events ORDER BY id");
        std::vector<std::pair<std::int64_t, std::string>> rows;
        while (select.step()) {
            rows.emplace_back(select.column_int64(0), select.column_text(1));
        }
        return rows;
    }

    qm::test::TempDir dir_{"qm-audit"};
};

TEST_F(AuditStoreTest, FreshProfileCreatesDataFolderAndTable) {
    const fs::path expected = qm::DATA_DIR() / "audit.db";
    // The data folder is checked absent first, so the store has to create it itself.
    ASSERT_FALSE(fs::exists(qm::DATA_DIR()));
    {
        qm::AuditStore store(expected);
        EXPECT_EQ(store.path(), expected);
        EXPECT_TRUE(store.recent().empty());
    }
    EXPECT_TRUE(fs::is_regular_file(expected));
    qm::SqliteDb reader(expected, qm::SqliteDb::Mode::ReadOnly);
    auto table = reader.prepare("SELECT sql FROM sqlite_master WHERE type='table' AND name=?");
    table.bind(1, std::string_view("events"));
    ASSERT_TRUE(table.step());
    // AUTOINCREMENT keeps SQLite from reusing ids, so id order stays insertion order.
    EXPECT_NE(table.column_text(0).find("id INTEGER PRIMARY KEY AUTOINCREMENT"), std::string::npos);
}

TEST_F(AuditStoreTest, JournalIsWal) {
    qm::AuditStore store(db_path());
    // One write comes before the checks, so the -wal side file exists by the time it is tested
    // while the store is still open.
    store.add("INFO", "runtime", "第一行");
    // The mode is recorded in the file itself, so a separate connection sees it too.
    qm::SqliteDb reader(db_path(), qm::SqliteDb::Mode::ReadOnly);
    auto mode = reader.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.column_text(0), "wal");
    EXPECT_TRUE(fs::exists(db_path().string() + "-wal"));
}

TEST_F(AuditStoreTest, RowsSurviveReopening) {
    {
        qm::AuditStore store(db_path());
        store.add("INFO", "task", "a1b2c3d4 等待中: 写一个脚本", "feishu");
    }
    qm::AuditStore again(db_path());
    again.add("WARN", "runtime", "second");
    const auto events = again.recent();
    // Newest first: the row added after reopening comes before the one added before it.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].message, "second");
    EXPECT_EQ(events[1].message, "a1b2c3d4 等待中: 写一个脚本");
    // The optional fourth argument of add is the channel.
    EXPECT_EQ(events[1].channel, "feishu");
    EXPECT_EQ(events[1].category, "task");
}

TEST_F(AuditStoreTest, StoresEveryFieldAndStampsLocalTime) {
    qm::AuditStore store(db_path());
    // Timestamps taken on both sides of the adds bound each created_at.
    const std::string before = qm::local_timestamp();
    store.add("ERROR", "pair", "设备已配对：张三的手机", "remote");
    store.add("DEBUG", "runtime", "no channel given");
    const std::string after = qm::local_timestamp();

    const auto events = store.recent();
    ASSERT_EQ(events.size(), 2u);
    // created_at is copied from the event because its exact value is unknown. Every other field
    // must match, in the order level, category, channel, message.
    EXPECT_EQ(events[1], (qm::AuditEvent{events[1].created_at, "ERROR", "pair", "remote",
                                         "设备已配对：张三的手机"}));
    // Without a channel argument, add records "desktop".
    EXPECT_EQ(events[0].channel, "desktop");
    const qm::Regex stamp(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}$)");
    for (const auto& event : events) {
        EXPECT_TRUE(stamp.search(event.created_at)) << event.created_at;
        // Same fixed-width form, so text order is time order.
        EXPECT_LE(before, event.created_at);
        EXPECT_GE(after, event.created_at);
    }
}

TEST_F(AuditStoreTest, RecentIsNewestFirstAndLimited) {
    qm::AuditStore store(db_path());
    constexpr int total = 250;
    for (int i = 0; i < total; ++i) {
        store.add("INFO", "runtime", "line " + std::to_string(i));
    }
    struct Case {
        int limit;
        int expected_count;
    };
    // The cases are the default limit (200 of 250), one row, zero rows, one under the total, and a
    // limit above the total, which returns all 250.
    for (const Case c : {Case{qm::AuditStore::DEFAULT_RECENT_LIMIT, 200}, Case{1, 1}, Case{0, 0},
                         Case{249, 249}, Case{1000, total}}) {
        const auto events = store.recent(c.limit);
        ASSERT_EQ(static_cast<int>(events.size()), c.expected_count) << "limit " << c.limit;
        for (int k = 0; k < c.expected_count; ++k) {
            EXPECT_EQ(events[k].message, "line " + std::to_string(total - 1 - k));
        }
    }
    EXPECT_EQ(store.recent().size(), 200u);
}

TEST_F(AuditStoreTest, NegativeLimitIsRefusedNotReadAsUnlimited) {
    qm::AuditStore store(db_path());
    store.add("INFO", "runtime", "x");
    // SQLite reads a negative LIMIT as no limit, so the store must throw rather than pass -1
    // through.
    EXPECT_THROW(store.recent(-1), std::invalid_argument);
}

TEST_F(AuditStoreTest, TextRoundTripsExactly) {
    qm::AuditStore store(db_path());
    // SQL-like text, mixed line endings, an embedded NUL (the explicit length 10 keeps it), 100000
    // characters and characters outside the BMP must all come back byte for byte.
    const std::vector<std::string> messages{
        "检测到高风险操作“rm -rf”，请在桌面端人工执行",
        "'); DROP TABLE events; --",
        "multi\nline\r\n\ttext",
        std::string("nul\0inside", 10),
        std::string(100000, 'x') + "末尾",
        "emoji 🚀 Tiếng Việt Русский",
    };
    for (const std::string& message : messages) {
        store.add("INFO", "runtime", message, "qq");
    }
    // The limit equals the message count and results are newest first, so the index below is
    // reversed.
    const auto events = store.recent(static_cast<int>(messages.size()));
    ASSERT_EQ(events.size(), messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_EQ(events[messages.size() - 1 - i].message, messages[i]);
    }
    // The independent reader sees every row, so all of them were committed to the file.
    EXPECT_EQ(rows_on_disk().size(), messages.size());
}

TEST_F(AuditStoreTest, BrokenUtf8IsStoredReadable) {
    qm::AuditStore store(db_path());
    // \xff, \xfe and the lone \xe4 are not valid UTF-8. Each becomes one U+FFFD, in the message
    // and the channel alike.
    store.add("INFO", "runtime", "codex 输出 \xff\xfe 结束", std::string("c\xe4h"));
    const auto events = store.recent(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "codex 输出 \uFFFD\uFFFD 结束");
    EXPECT_EQ(events[0].channel, "c\uFFFDh");
}

TEST_F(AuditStoreTest, OpenFailuresAreThrown) {
    // A file where the data folder should be.
    qm::test::write_text(dir_ / "blocker", "not a folder");
    // The parent of audit.db is a regular file, so the folder cannot be created and construction
    // must throw.
    EXPECT_THROW(qm::AuditStore(dir_ / "blocker" / "audit.db"), std::runtime_error);

    // Something that is not a database.
    qm::test::write_text(dir_ / "garbage.db", std::string(4096, 'g'));
    // 4096 bytes of 'g' carry no SQLite header, so opening them must fail with a throw.
    EXPECT_THROW(qm::AuditStore(dir_ / "garbage.db"), std::runtime_error);
}

TEST_F(AuditStoreTest, FailedInsertReachesCaller) {
    qm::AuditStore store(db_path());
    store.add("INFO", "runtime", "before");
    {
        // Another connection makes every insert fail.
        qm::SqliteDb other(db_path());
        other.exec(
            "CREATE TRIGGER refuse BEFORE INSERT ON events BEGIN "
            "SELECT RAISE(ABORT, 'refused'); END");
    }
    // The trigger's RAISE(ABORT) fails the insert, and add must surface this as SqliteError.
    EXPECT_THROW(store.add("INFO", "runtime", "after"), qm::SqliteError);
    // The store stays usable for reading after the failure.
    const auto events = store.recent();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "before");
}

}  // namespace
