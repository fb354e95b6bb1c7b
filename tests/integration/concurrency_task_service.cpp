// Many producers and random stops against a fast stand-in: every task ends exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "core/codex_service.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Eight producers submit 250 tasks each, 2000 in all, while stopping tasks at random. The test
// then checks that each task's completion callback and final status notification fire exactly
// once, and that every observed status sequence is one of the two allowed shapes.
TEST(TaskServiceConcurrency, EveryTaskEndsExactlyOnce) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 250;
    constexpr int kTotal = kThreads * kPerThread;

    test::TempDir dir;
    fs::create_directories(dir / "bin");
    // PATH is set to dir/bin alone, so any lookup of codex by name resolves to this link to
    // fake_codex.
    fs::create_symlink(test::fake_program_dir("fake_codex") / "fake_codex", dir / "bin/codex");
    test::ScopedEnv path("PATH", (dir / "bin").string());

    // These maps and the finished counter are written by both the observer and the completion
    // callbacks, so each access holds this mutex.
    std::mutex mutex;
    std::condition_variable all_done;
    std::map<std::string, int> final_notifications;
    std::map<std::string, std::vector<std::string>> sequences;
    std::map<std::string, int> results;
    std::map<std::string, std::string> final_status;
    int finished = 0;

    // The observer records every status change of each task in order. Final statuses are also
    // counted on their own, so a second final notification for one task shows up as a count of 2.
    CodexService service("workspace-write",
                         [&](const Task& task) {
                             std::lock_guard lock(mutex);
                             sequences[task.id].push_back(task.status);
                             if (!is_final_status(task.status))
                                 return;
                             ++final_notifications[task.id];
                             final_status[task.id] = task.status;
                         },
                         {}, {.chinese_mode = false});

    std::vector<std::thread> producers;
    std::atomic<int> submitted{0};
    for (int t = 0; t < kThreads; ++t) {
        producers.emplace_back([&, t] {
            // Each thread gets a distinct but repeatable seed: t * 7919 + 1 gives 1, 7920, 15839
            // and so on.
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
            std::vector<std::string> mine;
            for (int i = 0; i < kPerThread; ++i) {
                // Odd threads submit to remote and even threads to cloud. The completion callback
                // counts per id and wakes the waiter when finished reaches kTotal.
                Task task = service.submit(t % 2 ? "remote" : "cloud", "task " + std::to_string(i),
                                           dir.path().string(), {}, [&](const Task& done) {
                                               std::lock_guard lock(mutex);
                                               ++results[done.id];
                                               if (++finished == kTotal)
                                                   all_done.notify_all();
                                           });
                mine.push_back(task.id);
                ++submitted;
                // About one submission in three stops a random earlier task of this thread. That
                // task may already have ended, and stop_task is still expected to return true.
                if (random() % 3 == 0) {
                    EXPECT_TRUE(service.stop_task(mine[random() % mine.size()]));
                }
                if (random() % 50 == 0) {
                    service.stop_current();
                }
            }
        });
    }
    for (auto& p : producers)
        p.join();
    EXPECT_EQ(submitted.load(), kTotal);

    std::unique_lock lock(mutex);
    // The predicate makes the wait return at once if every task ended before the wait began. It
    // also keeps a spurious wakeup from ending the wait early.
    ASSERT_TRUE(all_done.wait_for(lock, 600s, [&] { return finished == kTotal; }))
        << "only " << finished << " of " << kTotal << " tasks finished";
    EXPECT_EQ(results.size(), static_cast<size_t>(kTotal));
    for (const auto& [id, count] : results) {
        EXPECT_EQ(count, 1) << id;
        EXPECT_EQ(final_notifications[id], 1) << id;
        // Observers see the transitions in order: queued, then stopped, or running then final.
        const auto& seen = sequences[id];
        // A task stopped while still queued never runs, so it sees exactly two changes.
        const bool stopped_in_queue =
            seen == std::vector<std::string>{STATUS_QUEUED, STATUS_STOPPED};
        const bool ran = seen.size() == 3 && seen[0] == STATUS_QUEUED &&
                         seen[1] == STATUS_RUNNING && is_final_status(seen[2]);
        EXPECT_TRUE(stopped_in_queue || ran) << id << " saw " << seen.size() << " changes";
    }
    lock.unlock();

    auto tasks = service.list_tasks();
    ASSERT_EQ(tasks.size(), static_cast<size_t>(kTotal));
    int stopped = 0;
    for (const Task& task : tasks) {
        EXPECT_TRUE(is_final_status(task.status)) << task.id << " " << task.status;
        EXPECT_EQ(final_status[task.id], task.status);
        stopped += task.status == STATUS_STOPPED;
    }
    // With roughly 660 random stops, at least one must have caught a task before it finished.
    EXPECT_GT(stopped, 0);
}

}  // namespace
}  // namespace qm
