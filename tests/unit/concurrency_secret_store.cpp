// The store is used from the window thread, dialog workers and the task worker at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/secret_store.h"
#include "support/test_env.h"

namespace {

using qm::SecretStore;
using qm::test::TempDir;

// Each writer sets only its own key, 15 times, so a lost member means one save wrote a file
// without another writer's key. After the joins, each key must hold the value from round 14.
TEST(SecretStoreConcurrency, ParallelSetsLoseNoMemberAndGetsNeverSeeHalfAFile) {
    TempDir dir{"qm-secrets-mt"};
    SecretStore store(dir / "secrets.json");
    store.set("codex_api_key", "sk-stable");
    constexpr int writers = 4;
    constexpr int rounds = 15;
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (int r = 0; r < rounds; ++r) {
                store.set("writer_" + std::to_string(w), "value " + std::to_string(r));
            }
        });
    }
    // The reader checks a key that was set before any thread started. Any other answer means it
    // read a file caught mid-write.
    std::thread reader([&] {
        // Bounded: stops when the writers are done or after a fixed number of reads.
        for (int i = 0; i < 2000 && !done; ++i) {
            if (store.get("codex_api_key") != "sk-stable")
                ++bad_reads;
        }
    });
    for (auto& t : threads)
        t.join();
    // This is set only after every writer is joined, so the reader may stop early, but the final
    // checks never overlap a write.
    done = true;
    reader.join();
    EXPECT_EQ(bad_reads.load(), 0);
    EXPECT_EQ(store.get("codex_api_key"), "sk-stable");
    for (int w = 0; w < writers; ++w) {
        EXPECT_EQ(store.get("writer_" + std::to_string(w)), "value " + std::to_string(rounds - 1));
    }
}

TEST(SecretStoreConcurrency, StoresRacingToMakeTheFirstKeyAgreeOnOne) {
    TempDir dir{"qm-secrets-key"};
    constexpr int stores = 6;
    std::vector<std::unique_ptr<SecretStore>> all;
    for (int i = 0; i < stores; ++i) {
        all.push_back(
            std::make_unique<SecretStore>(dir / ("secrets-" + std::to_string(i) + ".json")));
    }
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < stores; ++i) {
        // The stores have separate files but share one directory with one key file. The ready
        // counter holds each thread until all six have started, so the first set calls, which must
        // create that key, overlap.
        threads.emplace_back([&, i] {
            ++ready;
            while (ready < stores)
                std::this_thread::yield();
            all[i]->set("codex_api_key", "secret " + std::to_string(i));
        });
    }
    for (auto& t : threads)
        t.join();
    // Every value was protected with the one key that stayed on disk.
    for (int i = 0; i < stores; ++i) {
        EXPECT_EQ(all[i]->get("codex_api_key"), "secret " + std::to_string(i));
    }
    int key_files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        // rfind at position 0 tests for a prefix, so any leftover file whose name starts with the
        // key file's name is counted too.
        if (entry.path().filename().string().rfind("secrets.key", 0) == 0)
            ++key_files;
    }
    EXPECT_EQ(key_files, 1) << "no temporary key file is left behind";
}

}  // namespace
