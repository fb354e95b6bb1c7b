/*
 * Records every Task snapshot reported, grouped by task id in arrival order, plus log lines as
 * "level message". Waiters block on one condition variable that record() signals, and all state is
 * read and written under mutex_.
 */
#pragma once

// Collects task changes from the service's callbacks and lets a test wait for outcomes.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/codex_service.h"

namespace qm::test {

class TaskWatcher {
  public:
    TaskCallback callback() {
        return [this](const Task& task) { record(task); };
    }
    LogCallback log_callback() {
        // The third argument is dropped, and a log line wakes no waiter.
        return [this](const std::string& level, const std::string& message, const std::string&) {
            std::lock_guard lock(mutex_);
            logs_.push_back(level + " " + message);
        };
    }

    void record(const Task& task) {
        {
            std::lock_guard lock(mutex_);
            // Notifying after the lock is released lets woken waiters take the lock at once.
            history_[task.id].push_back(task);
        }
        changed_.notify_all();
    }

    // The task's final record, or an empty Task (id "") on time-out.
    Task wait_final(const std::string& id,
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        Task found;
        // Returns the first final record in arrival order, not necessarily the newest one.
        changed_.wait_for(lock, timeout, [&] {
            auto it = history_.find(id);
            if (it == history_.end())
                return false;
            for (const Task& t : it->second) {
                if (is_final_status(t.status)) {
                    found = t;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    bool wait_status(const std::string& id, const std::string& status,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            // operator[] inserts an empty history for an id never seen, so this and history()
            // leave an entry behind.
            for (const Task& t : history_[id]) {
                if (t.status == status)
                    return true;
            }
            return false;
        });
    }

    std::vector<Task> history(const std::string& id) {
        std::lock_guard lock(mutex_);
        return history_[id];
    }

    std::vector<std::string> logs() {
        std::lock_guard lock(mutex_);
        return logs_;
    }

    // Matches the whole "level message" text exactly.
    bool logged(const std::string& line) {
        for (const auto& l : logs()) {
            if (l == line)
                return true;
        }
        return false;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, std::vector<Task>> history_;
    std::vector<std::string> logs_;
};

}  // namespace qm::test
