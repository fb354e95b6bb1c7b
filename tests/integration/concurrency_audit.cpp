// Writers on several threads share the store's one connection, as the window thread and the
// gateway's request threads do, while a reader asks for recent rows.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/audit.h"
#include "core/sqlite_db.h"
#include "support/test_env.h"

namespace {

TEST(ConcurrentAudit, ParallelAddsAllLandWithIncreasingIds) {
    qm::test::TempDir dir("qm-audit-threads");
    const auto path = dir / "audit.db";
    qm::AuditStore store(path);

    // Two writers of 150 adds each give the 300 rows the read-back expects, and that count is the
    // only way the check below can find a lost row.
    constexpr int WRITERS = 2;
    constexpr int PER_WRITER = 150;
    std::atomic<int> ready{0};
    std::atomic<bool> writers_done{false};
    std::mutex failures_mutex;
    std::vector<std::string> failures;
    const auto note_failure = [&](const std::exception& error) {
        const std::lock_guard lock(failures_mutex);
        failures.emplace_back(error.what());
    };
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
        writers.emplace_back([&, w] {
            // Each writer counts itself in, then spins until both have arrived, so their adds
            // overlap instead of one writer finishing before the other starts.
            ready.fetch_add(1);
            while (ready.load() < WRITERS) {
                std::this_thread::yield();
            }
            try {
                for (int i = 0; i < PER_WRITER; ++i) {
                    // The message "w:i" names the writer and its add index, so "1:42" is writer
                    // 1's forty-third row, while category and channel differ per writer so swapped
                    // or mixed column values show up on read-back.
                    store.add("INFO", w == 0 ? "runtime" : "pair",
                              std::to_string(w) + ":" + std::to_string(i),
                              w == 0 ? "desktop" : "remote");
                }
            } catch (const std::exception& error) {
                // Errors are gathered under the mutex here and asserted on the main thread after
                // the joins.
                note_failure(error);
            }
        });
    }
    // A reader alongside; bounded so it cannot spin forever if a writer dies.
    std::size_t largest_seen = 0;
    std::thread reader([&] {
        try {
            // The reader stops after 2000 rounds or once the writers are joined, whichever comes
            // first.
            for (int round = 0; round < 2000 && !writers_done.load(); ++round) {
                const auto events = store.recent(5);
                // Early on recent(5) may return fewer than five rows; the largest count it ever
                // returns must still stay at five or below.
                largest_seen = std::max(largest_seen, events.size());
            }
        } catch (const std::exception& error) {
            note_failure(error);
        }
    });
    for (auto& writer : writers) {
        writer.join();
    }
    // Set only after every writer has been joined, so the reader never stops on it while adds are
    // still pending.
    writers_done.store(true);
    reader.join();
    // The streamed message is only evaluated when the assertion fails, so front() is only read
    // from a non-empty vector.
    ASSERT_TRUE(failures.empty()) << failures.front();
    EXPECT_LE(largest_seen, 5u);

    // Read back over a separate connection: every row present, ids unique and rising, and
    // each writer's rows in the order it wrote them.
    qm::SqliteDb check(path, qm::SqliteDb::Mode::ReadOnly);
    auto select = check.prepare("SELECT id, category, channel, message FROM events ORDER BY id");
    std::int64_t last_id = 0;
    std::map<int, int> next_index;
    int rows = 0;
    while (select.step()) {
        const std::int64_t id = select.column_int64(0);
        // last_id starts at 0, so the first id must be positive and each later one strictly
        // larger.
        EXPECT_GT(id, last_id);
        last_id = id;
        const std::string message = select.column_text(3);
        const auto colon = message.find(':');
        ASSERT_NE(colon, std::string::npos) << message;
        const int writer = std::stoi(message.substr(0, colon));
        const int index = std::stoi(message.substr(colon + 1));
        // A writer not yet seen reads as 0 from the map, so its first row must carry index 0 and
        // each later row the next integer.
        EXPECT_EQ(index, next_index[writer]) << "writer " << writer;
        next_index[writer] = index + 1;
        EXPECT_EQ(select.column_text(1), writer == 0 ? "runtime" : "pair");
        EXPECT_EQ(select.column_text(2), writer == 0 ? "desktop" : "remote");
        ++rows;
    }
    EXPECT_EQ(rows, WRITERS * PER_WRITER);
    for (int w = 0; w < WRITERS; ++w) {
        // Each writer must end at 150, meaning none of its rows is missing.
        EXPECT_EQ(next_index[w], PER_WRITER);
    }
    // The store's own connection still answers after the concurrent phase.
    EXPECT_EQ(store.recent(1).size(), 1u);
}

}  // namespace
