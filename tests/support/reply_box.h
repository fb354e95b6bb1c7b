#pragma once

// Collects the texts a chat reply callback receives, from any thread, and lets a test wait
// for them with a deadline.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/codex_service.h"

namespace qm::test {

class ReplyBox {
  public:
    ReplyCallback callback() {
        return [this](const std::string& text) {
            {
                std::lock_guard lock(mutex_);
                texts_.push_back(text);
            }
            changed_.notify_all();
        };
    }

    // Every text so far once there are at least `count`, or what there is at the deadline.
    std::vector<std::string> wait(std::size_t count,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return texts_.size() >= count; });
        return texts_;
    }

    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> texts_;
};

}  // namespace qm::test
