#pragma once

// Gates: a test waits for a condition with a deadline it asserts, never for a fixed time.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace qm::test {

// Checks `condition` again and again (no event loop runs meanwhile) until it holds or
// `timeout` has passed; true when it held. For state that sends no notification: files, the
// process table, ports.
bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll = std::chrono::milliseconds(10));

// Values handed over by callbacks on any thread, in arrival order.
template <class T>
class Collector {
  public:
    void add(T value) {
        {
            std::lock_guard lock(mutex_);
            values_.push_back(std::move(value));
        }
        changed_.notify_all();
    }
    std::function<void(const T&)> callback() {
        return [this](const T& value) { add(value); };
    }
    std::vector<T> values() const {
        std::lock_guard lock(mutex_);
        return values_;
    }
    // True once at least `count` values arrived before the deadline.
    bool wait_for_count(std::size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return values_.size() >= count; });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<T> values_;
};

// The kernel's id of the calling thread, and of every thread of this process.
long current_thread_id();
std::vector<long> thread_ids();

// True once the thread of this process sleeps in the kernel: it is blocked in a read, a
// wait or a join, so whatever it was about to do before blocking has been done.
bool wait_thread_asleep(long thread_id, std::chrono::milliseconds timeout);

// Whether a signal is on its way to the process: a kill sent to it is pending from the
// moment it is sent until the process handles it or dies.
bool signals_pending(long pid);

}  // namespace qm::test
