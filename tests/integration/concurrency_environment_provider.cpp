// The window replaces the task service's environment provider (after a Codex configuration is
// applied) while the worker may be asking it for a task's environment.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/codex_service.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(EnvironmentProviderConcurrency, ReplacingTheProviderWhileTasksRun) {
    constexpr int kTasks = 60;
    // This only bounds the swapper; the stop flag normally ends it far sooner, once all tasks are
    // final.
    constexpr int kMaxSwaps = 100000;

    test::TempDir dir;
    fs::create_directories(dir / "bin");
    fs::create_symlink(test::fake_program_dir("fake_codex") / "fake_codex", dir / "bin/codex");
    test::ScopedEnv path("PATH", (dir / "bin").string());

    std::atomic<int> provider_calls{0};
    std::atomic<int> last_provider{-1};
    // Each provider counts its calls, records its number as the last one used, and gives the task
    // a CODEX_HOME under the temp dir named by the runtime, plus QM_PROVIDER set to that number.
    const auto provider_number = [&](int number) -> EnvironmentProvider {
        return [&, number](const std::string& runtime) {
            ++provider_calls;
            last_provider = number;
            Environment env = platform::current_environment();
            env["CODEX_HOME"] = (dir / runtime).string();
            env["QM_PROVIDER"] = std::to_string(number);
            return env;
        };
    };

    std::mutex mutex;
    std::condition_variable changed;
    int done = 0;
    int failed = 0;
    CodexService service("workspace-write",
                         [&](const Task& task) {
                             // Only final statuses are counted, so each task adds exactly one to
                             // done.
                             if (!is_final_status(task.status)) {
                                 return;
                             }
                             std::lock_guard lock(mutex);
                             ++done;
                             // Any final status other than done counts as a failure.
                             failed += task.status == STATUS_DONE ? 0 : 1;
                             changed.notify_all();
                         },
                         {}, {.environment_provider = provider_number(0), .chinese_mode = false});

    // Bounded: at most kMaxSwaps replacements, each a short pause apart.
    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        for (int swap = 1; swap <= kMaxSwaps && !stop; ++swap) {
            // Replacement runs on this thread while the worker may be asking the current provider
            // for a task's environment.
            service.set_environment_provider(provider_number(swap));
            std::this_thread::sleep_for(200us);
        }
    });
    for (int i = 0; i < kTasks; ++i) {
        service.submit("desktop", "task " + std::to_string(i), dir.path().string());
    }
    bool all_done = false;
    {
        std::unique_lock lock(mutex);
        // Waits up to 120 seconds for all 60 tasks to reach a final status.
        all_done = changed.wait_for(lock, 120s, [&] { return done == kTasks; });
    }
    stop = true;
    swapper.join();
    ASSERT_TRUE(all_done);
    EXPECT_EQ(failed, 0);
    // Exactly one provider call per task, 60 in all, whichever provider each task reached.
    EXPECT_EQ(provider_calls.load(), kTasks);

    // A task after the last replacement takes the last provider.
    service.set_environment_provider(provider_number(kMaxSwaps + 1));
    service.submit("desktop", "after", dir.path().string());
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return done == kTasks + 1; }));
    }
    // The task after the last replacement used that provider, not an earlier one.
    EXPECT_EQ(last_provider.load(), kMaxSwaps + 1);
}

}  // namespace
}  // namespace qm
