#pragma once

// What a running task is doing now: Codex's JSON events turned into short plain-Chinese steps,
// cleaned like results (no code, no local paths, no secrets), and handed on at a calm pace.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace qm {

// Cuts, in code points, of the variable part of a step.
inline constexpr std::size_t COMMAND_STEP_LIMIT = 80;
inline constexpr std::size_t MESSAGE_STEP_LIMIT = 120;
// The newest steps a running task keeps; older ones only count.
inline constexpr std::size_t KEPT_STEPS = 100;
// At most four progress updates a second.
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{250};

inline constexpr std::string_view HIDDEN_SECRET = "（已隐藏）";
inline constexpr std::string_view CUT_MARK = "…";

// A running task's progress. Not part of the task record: it lives only while the task runs.
struct TaskProgress {
    std::string task_id;
    std::vector<std::string> steps;  // oldest first, the newest KEPT_STEPS
    long long step_count = 0;        // every step so far, kept or not
    long long elapsed_seconds = 0;   // since the task started running

    bool operator==(const TaskProgress&) const = default;
};

using ProgressCallback = std::function<void(const TaskProgress&)>;

// A running time as a person reads it: "1:42", past an hour "1:02:03".
std::string elapsed_text(long long seconds);

// Words events as steps. Secrets are the texts that must never show (the key Codex runs with).
class StepWording {
  public:
    explicit StepWording(std::vector<std::string> secrets = {});

    // The step one event stands for; nullopt for events that are no step (unknown kinds,
    // warnings, the end of a turn) and for ones whose text cleans to nothing.
    std::optional<std::string> step(const nlohmann::json& event) const;

    // Text as a step shows it: code and tool noise removed as in results, local paths and
    // secrets hidden, on one line, at most `limit` code points (a cut ends in "…").
    std::string clean_message(std::string_view text, std::size_t limit) const;
    // A command line: the shell wrapper Codex adds taken off, then only its first line.
    std::string clean_command(std::string_view command, std::size_t limit) const;

  private:
    std::string hide(std::string text) const;

    std::vector<std::string> secrets_;
};

// The values of an environment that hold keys, tokens, secrets or passwords.
std::vector<std::string> secret_values(const platform::Environment& environment);

// The script of a shell call such as "/bin/bash -lc 'npm test'" ("npm test"); anything else
// unchanged.
std::string unwrap_shell_command(std::string_view command);

// Calls `deliver` on its own thread when something changed, at most once per interval; what
// changed last is always delivered, at the latest one interval after the change.
class UpdateThrottle {
  public:
    UpdateThrottle(std::function<void()> deliver, std::chrono::milliseconds interval,
                   const char* thread_name);
    ~UpdateThrottle();
    UpdateThrottle(const UpdateThrottle&) = delete;
    UpdateThrottle& operator=(const UpdateThrottle&) = delete;

    // Something new is there to deliver. Cheap: callers may call it for every change.
    void changed();
    // Delivers a pending change now on the caller's thread, after any delivery in flight, so
    // nothing is delivered after flush() returns unless changed() is called again.
    void flush();

  private:
    void run(const char* thread_name);
    // Delivers what is pending with the lock released meanwhile; called and returns locked.
    void deliver_pending(std::unique_lock<std::mutex>& lock);

    std::function<void()> deliver_;
    const std::chrono::milliseconds interval_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool pending_ = false;
    bool delivering_ = false;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point last_delivery_{};
    std::thread thread_;
};

// The progress of the one task that runs at a time: its steps are added by the worker, read by
// anyone (the phone gateway), and delivered through the callback by an UpdateThrottle.
class ProgressTracker {
  public:
    // Without a callback nothing is delivered and no thread is started.
    explicit ProgressTracker(ProgressCallback on_progress,
                             std::chrono::milliseconds interval = PROGRESS_INTERVAL);
    ~ProgressTracker();
    ProgressTracker(const ProgressTracker&) = delete;
    ProgressTracker& operator=(const ProgressTracker&) = delete;

    // The task starts running: no steps yet, the clock starts.
    void begin(const std::string& task_id);
    void add_step(const std::string& task_id, std::string step);
    // The task stops running: its last change is delivered, then its progress is forgotten.
    void end(const std::string& task_id);

    // The task's progress while it runs, with the time elapsed until now.
    std::optional<TaskProgress> snapshot(const std::string& task_id) const;

  private:
    struct Running {
        std::string task_id;
        std::chrono::steady_clock::time_point started;
        std::deque<std::string> steps;  // the newest KEPT_STEPS
        long long count = 0;
    };
    TaskProgress snapshot_locked() const;  // of running_, which must be set
    void deliver();

    ProgressCallback on_progress_;
    mutable std::mutex mutex_;  // guards running_
    std::optional<Running> running_;
    std::unique_ptr<UpdateThrottle> throttle_;  // last: its thread reads the members above
};

}  // namespace qm
