#pragma once

// What both local-endpoint backends share: the rule for endpoint names, the time left to a
// deadline, and one line read from a peer, bounded in size, with what follows it kept for the
// next read.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/local_channel.h"

namespace qm::platform::common {

inline constexpr std::size_t MAX_ENDPOINT_NAME = 64;

// Letters, digits, '-' and '_', 1 to 64 of them: a file name and a pipe name on every system.
// std::runtime_error for any other name.
inline void check_endpoint_name(const std::string& name) {
    const bool plain = !name.empty() && name.size() <= MAX_ENDPOINT_NAME &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9') || c == '-' || c == '_';
                       });
    if (!plain) {
        throw std::runtime_error("not a name for a local endpoint: " + name);
    }
}

// Milliseconds until `deadline`: 0 once it has passed, at most a day.
inline int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
}

class BoundedLine {
  public:
    // A whole line of at most `max_bytes`, or too_long once that many bytes hold no line end;
    // nothing while more must be read.
    std::optional<LineResult> take(std::size_t max_bytes) {
        const std::size_t end = buffer_.find('\n');
        if (end != std::string::npos && end < max_bytes) {
            LineResult result{LineRead::line, buffer_.substr(0, end + 1)};
            buffer_.erase(0, end + 1);
            return result;
        }
        if (buffer_.size() >= max_bytes) {
            return LineResult{LineRead::too_long, {}};
        }
        return std::nullopt;
    }

    // How much the next read may take: never past the limit, so nothing beyond it is taken
    // from a peer that says more.
    std::size_t room(std::size_t max_bytes, std::size_t chunk) const {
        return std::min(chunk, max_bytes - std::min(max_bytes, buffer_.size()));
    }

    void append(const char* data, std::size_t size) { buffer_.append(data, size); }

  private:
    std::string buffer_;
};

}  // namespace qm::platform::common
