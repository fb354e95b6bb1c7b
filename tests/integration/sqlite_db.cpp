// The SQLite wrapper on real files: bound values stay values, failures become exceptions,
// and a read-only connection never writes.
#include "core/sqlite_db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/test_env.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own empty temporary folder, and the database file does not exist until a test
// first opens a connection on it.
class SqliteFile : public ::testing::Test {
  protected:
    // The file name holds non-ASCII characters and a space, so every test in the fixture also
    // opens such a path.
    fs::path path() const { return dir_ / "数据 库.sqlite"; }
    qm::test::TempDir dir_{"qm-sqlite"};
};

TEST_F(SqliteFile, BoundValuesRoundTripAndAreNeverSql) {
    qm::SqliteDb db(path());
    db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, n INTEGER)");
    auto insert = db.prepare("INSERT INTO t(name, n) VALUES (?, ?)");
    // The text is shaped like SQL, but because it is bound as a parameter the table must survive
    // and the exact string must come back from the select.
    const std::string hostile = "x'); DROP TABLE t; --";
    // -9000000000 is outside the 32-bit range, so reading it back unchanged shows the value
    // travels as a 64-bit integer; bind returns the statement, which lets calls chain.
    insert.bind(1, hostile).bind(2, std::int64_t{-9000000000});
    insert.run();
    // The table starts empty, so the first row gets rowid 1.
    EXPECT_EQ(db.last_insert_rowid(), 1);
    // The statement is reset before its second run; new values are then bound over the old ones.
    insert.reset();
    insert.bind(1, std::string_view("第二")).bind_null(2);
    insert.run();

    auto select = db.prepare("SELECT name, n FROM t ORDER BY id");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.column_count(), 2);
    EXPECT_EQ(select.column_text(0), hostile);
    EXPECT_EQ(select.column_int64(1), -9000000000);
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.column_text(0), "第二");
    // The NULL bound to n is checked with column_is_null, since reading it as an integer would not
    // tell NULL from zero.
    EXPECT_TRUE(select.column_is_null(1));
    // A third step returning false proves exactly two rows were stored.
    EXPECT_FALSE(select.step());
}

TEST_F(SqliteFile, MistakesAreReportedAsErrors) {
    qm::SqliteDb db(path());
    db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)");
    EXPECT_THROW(db.prepare("SELECT nope FROM t"), qm::SqliteError);
    EXPECT_THROW(db.prepare(""), qm::SqliteError);
    // A second statement would be silently dropped by SQLite; refuse it instead.
    EXPECT_THROW(db.prepare("SELECT 1; DELETE FROM t"), qm::SqliteError);
    // A trailing semicolon with nothing after it still counts as one statement and is accepted.
    EXPECT_NO_THROW(db.prepare("SELECT 1;"));
    EXPECT_THROW(db.exec("NOT SQL"), qm::SqliteError);

    auto insert = db.prepare("INSERT INTO t(name) VALUES (?)");
    // The statement has only one placeholder, so index 2 is out of range and binding to it throws.
    EXPECT_THROW(insert.bind(2, std::string_view("x")), qm::SqliteError);
    insert.bind(1, std::string_view("a"));
    insert.run();
    insert.reset();
    insert.bind(1, std::string_view("a"));
    try {
        insert.run();
        FAIL() << "duplicate accepted";
    } catch (const qm::SqliteError& error) {
        // code() can carry an extended result code; masking to the low byte leaves the primary
        // code for comparison.
        EXPECT_EQ(error.code() & 0xff, 19) << error.what();  // SQLITE_CONSTRAINT
        EXPECT_NE(std::string(error.what()).find("UNIQUE"), std::string::npos) << error.what();
    }
    // The failed statement can be used again.
    insert.reset();
    insert.bind(1, std::string_view("b"));
    EXPECT_NO_THROW(insert.run());
}

TEST_F(SqliteFile, ReadOnlyNeverCreatesOrWrites) {
    // Opening a missing file read-only must fail and, as the next line checks, must leave no file
    // behind.
    EXPECT_THROW(qm::SqliteDb(path(), qm::SqliteDb::Mode::ReadOnly), qm::SqliteError);
    EXPECT_FALSE(fs::exists(path()));
    {
        // The inner scope closes the writing connection before the read-only one is opened.
        qm::SqliteDb db(path());
        db.exec("CREATE TABLE t (x)");
    }
    qm::SqliteDb reader(path(), qm::SqliteDb::Mode::ReadOnly);
    EXPECT_THROW(reader.exec("INSERT INTO t VALUES (1)"), qm::SqliteError);
    auto count = reader.prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(count.step());
    // The count of 0 confirms the refused insert left nothing behind.
    EXPECT_EQ(count.column_int64(0), 0);
}

TEST_F(SqliteFile, JournalModeOnlyTakesSqliteNames) {
    qm::SqliteDb db(path());
    // The returned mode is lowercase whatever case was passed in, so callers compare against
    // lowercase names.
    EXPECT_EQ(db.set_journal_mode("WAL"), "wal");
    // Text beyond a bare mode name is refused with std::invalid_argument, not with SqliteError.
    EXPECT_THROW(db.set_journal_mode("wal; DROP TABLE t"), std::invalid_argument);
    EXPECT_EQ(db.set_journal_mode("delete"), "delete");
}

TEST_F(SqliteFile, MovedConnectionKeepsWorking) {
    qm::SqliteDb first(path());
    first.exec("CREATE TABLE t (x)");
    qm::SqliteDb second(std::move(first));
    second.exec("INSERT INTO t VALUES (1)");
    // Assigning back into the moved-from object must give it a working connection again, and
    // path() moves along with it.
    first = std::move(second);
    auto count = first.prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.column_int64(0), 1);
    EXPECT_EQ(first.path(), path());
}

}  // namespace
