#pragma once

// Stands in for the window's message handler and channel log: records what a chat channel
// hands over and lets a test wait for it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/channels.h"

namespace qm::test {

class ChannelRecorder {
  public:
    struct Call {
        std::string channel;
        std::string conversation;
        std::string text;
        ReplyCallback reply;
    };

    // The handler answers every message at once with `answer(text)` through the reply
    // callback, as the window's handler answers help; no answer when `answer` is empty.
    explicit ChannelRecorder(std::function<std::string(const std::string&)> answer =
                                 [](const std::string& text) {
                                     return "QuenmoralAI：收到 " + text;
                                 })
        : answer_(std::move(answer)) {}

    MessageHandler handler() {
        return [this](const std::string& channel, const std::string& conversation,
                      const std::string& text, const ReplyCallback& reply) {
            {
                std::lock_guard lock(mutex_);
                calls_.push_back({channel, conversation, text, reply});
            }
            changed_.notify_all();
            if (answer_) {
                reply(answer_(text));
            }
        };
    }

    ChannelLog log() {
        return [this](const std::string& line) {
            {
                std::lock_guard lock(mutex_);
                lines_.push_back(line);
            }
            changed_.notify_all();
        };
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    bool wait_for_calls(std::size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
    }

    // Waits until `count` log lines begin with `prefix`.
    bool wait_for_lines(const std::string& prefix, std::size_t count,
                        std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_locked(prefix) >= count; });
    }

    std::size_t count_lines(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        return count_locked(prefix);
    }

  private:
    std::size_t count_locked(const std::string& prefix) const {
        std::size_t n = 0;
        for (const auto& line : lines_) {
            n += line.starts_with(prefix) ? 1 : 0;
        }
        return n;
    }

    std::function<std::string(const std::string&)> answer_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<Call> calls_;
    std::vector<std::string> lines_;
};

}  // namespace qm::test
