// What the real Codex CLI cannot be made to do: plain-text output and odd exit codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <sstream>
#include <thread>

#include "core/codex_service.h"
#include "core/user_presenter.h"
#include "platform/process.h"
#include "support/gate.h"
#include "support/task_watcher.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StandInCodexTest : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(bin);
        fs::create_symlink(test::fake_program_dir("fake_codex") / "fake_codex", bin / "codex");
    }
    Task run(std::vector<std::pair<std::string, std::string>> env) {
        std::vector<std::unique_ptr<test::ScopedEnv>> scoped;
        for (auto& [k, v] : env)
            scoped.push_back(std::make_unique<test::ScopedEnv>(k, v));
        CodexService service("workspace-write", watcher.callback(), watcher.log_callback());
        Task task = service.submit("desktop", "p", dir.path().string());
        return watcher.wait_final(task.id);
    }

    test::TempDir dir;
    fs::path bin = dir / "bin";
    test::ScopedEnv path{"PATH", bin.string()};
    test::TaskWatcher watcher;
};

TEST_F(StandInCodexTest, PlainLinesAndExitTwoFailWithTheLastEightLines) {
    // Lines 1 and 2 name a marker; only lines 3 to 10 make the raw output.
    Task task = run({{"FAKE_CODEX_MODE", "nonjson"},
                     {"FAKE_CODEX_LINE_1", "permission denied"},
                     {"FAKE_CODEX_LINE_2", "  permission denied  "},
                     {"FAKE_CODEX_LINE_3", "request timed out"}});
    EXPECT_EQ(task.status, STATUS_FAILED);
    EXPECT_EQ(task.output, "本次处理等待时间过长，请稍后重试。");
    int debug_lines = 0;
    for (const auto& line : watcher.logs())
        debug_lines += line.rfind("DEBUG ", 0) == 0;
    EXPECT_EQ(debug_lines, 10);
    EXPECT_TRUE(watcher.logged("DEBUG permission denied"));
}

TEST_F(StandInCodexTest, NothingAndExitThreeUsesTheExitCode) {
    Task task = run({{"FAKE_CODEX_MODE", "silent"}});
    EXPECT_EQ(task.status, STATUS_FAILED);
    EXPECT_EQ(task.output, friendly_result("Codex 退出码：3", true));
    EXPECT_TRUE(watcher.logs().empty());
}

TEST_F(StandInCodexTest, ExitZeroWithoutAnswerIsDone) {
    test::write_text(bin / "quiet", "#!/bin/sh\nexit 0\n");
    fs::remove(bin / "codex");
    fs::permissions(bin / "quiet", fs::perms::owner_all);
    fs::rename(bin / "quiet", bin / "codex");
    Task task = run({});
    EXPECT_EQ(task.status, STATUS_DONE);
    EXPECT_EQ(task.output, "任务已完成，修改内容已经保存在项目中。");
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

TEST_F(StandInCodexTest, ObserversSeeQueuedBeforeRunningEvenWithASlowObserver) {
    test::Collector<std::string> seen;
    const auto before = test::thread_ids();
    std::atomic<long> worker{0};
    std::atomic<bool> worker_asleep{false};
    CodexService service("workspace-write",
                         [&](const Task& task) {
                             if (task.status == STATUS_QUEUED) {
                                 // A slow receiver on the submitting thread: the worker gets
                                 // every chance to overtake it, until it has nothing left to do
                                 // but wait.
                                 worker_asleep = test::wait_thread_asleep(worker, 10s);
                             }
                             seen.add(task.status);
                         },
                         {});
    std::vector<long> started;
    for (long id : test::thread_ids()) {
        if (std::find(before.begin(), before.end(), id) == before.end()) {
            started.push_back(id);
        }
    }
    ASSERT_EQ(started.size(), 1u) << "the service starts exactly one worker thread";
    worker = started[0];
    service.submit("desktop", "p", dir.path().string());
    ASSERT_TRUE(seen.wait_for_count(3, 60s));
    EXPECT_TRUE(worker_asleep);
    EXPECT_EQ(seen.values(),
              (std::vector<std::string>{STATUS_QUEUED, STATUS_RUNNING, STATUS_DONE}));
}

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// Closing the program while a task runs must end that run, not start another Codex.
class ShutdownTest : public StandInCodexTest {
  protected:
    void SetUp() override {
        StandInCodexTest::SetUp();
        fs::remove(bin / "codex");
        // Notes each start, then takes its time; "finished" only when it ran to the end.
        test::write_text(bin / "codex",
                         "#!/bin/sh\n"
                         "echo \"start $1 $2\" >> \"$QM_CALLS\"\n"
                         "echo '{\"type\":\"thread.started\",\"thread_id\":\"t-new\"}'\n"
                         "/bin/sleep 5\n"
                         "echo finished >> \"$QM_CALLS\"\n");
        fs::permissions(bin / "codex", fs::perms::owner_all);
    }
    std::vector<std::string> calls() const {
        if (!fs::exists(calls_file))
            return {};
        std::vector<std::string> lines;
        std::istringstream in(test::read_text(calls_file));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    fs::path calls_file = dir / "calls.log";
    test::ScopedEnv calls_env{"QM_CALLS", calls_file.string()};
};

TEST_F(ShutdownTest, AContinuedRunEndedByShutdownIsNotRedone) {
    auto service = std::make_unique<CodexService>("workspace-write", watcher.callback(),
                                                  watcher.log_callback());
    service->submit("desktop", "p", dir.path().string(), {}, {}, std::string("old-thread"));
    ASSERT_TRUE(test::poll_until([&] { return !calls().empty(); }, 10s));
    ASSERT_EQ(calls(), std::vector<std::string>{"start exec resume"});
    // Destruction joins the worker: a redo would have been started (and noted) by then.
    service.reset();
    EXPECT_EQ(calls(), std::vector<std::string>{"start exec resume"});
    EXPECT_FALSE(watcher.logged("WARN 旧对话无法直接继续，已自动改用兼容方式处理"));
}

TEST_F(ShutdownTest, ARunStartingDuringShutdownIsEndedAtOnce) {
    const long destroyer = test::current_thread_id();
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    std::atomic<bool> destroying{false};
    std::atomic<bool> held_until_destroyed{false};
    CodexServiceOptions options;
    // Holds the worker just before the start until the service is being destroyed: the
    // destroying thread, past its stop marks, sleeps in the join of this very worker.
    options.environment_provider = [&](const std::string&) {
        {
            std::lock_guard lock(mutex);
            entered = true;
        }
        changed.notify_all();
        held_until_destroyed = test::poll_until([&] { return destroying.load(); }, 10s) &&
                               test::wait_thread_asleep(destroyer, 10s);
        return platform::current_environment();
    };
    auto service = std::make_unique<CodexService>("workspace-write", watcher.callback(),
                                                  watcher.log_callback(), std::move(options));
    Task task = service->submit("desktop", "p", dir.path().string());
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return entered; }));
    }
    destroying = true;
    service.reset();
    EXPECT_TRUE(held_until_destroyed);
    // The worker has been joined: a run that went on would have written "finished".
    const auto lines = calls();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "finished"), 0);
    for (const Task& change : watcher.history(task.id)) {
        EXPECT_NE(change.status, STATUS_DONE);
    }
}

}  // namespace
}  // namespace qm
