#pragma once

// A meeting point between processes of one user on this machine: a Unix-domain socket in a
// folder only that user can enter, or a named pipe only that user may open. Blocking calls with
// time limits, so a caller runs them on a thread of its own; nothing here needs an event loop.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

enum class LineRead {
    line,       // a whole line arrived, line end included
    closed,     // the other side went away first
    timed_out,  // no line end before the time ran out
    too_long,   // more than the limit arrived without a line end
};

struct LineResult {
    LineRead status = LineRead::closed;
    std::string text;  // the line when `status` is `line`
};

class LocalConnection {
  public:
    virtual ~LocalConnection() = default;

    // One line of at most `max_bytes` (its line end included) within `timeout`.
    virtual LineResult read_line(std::size_t max_bytes, std::chrono::milliseconds timeout) = 0;

    // False when not all of `data` could be handed over within `timeout`.
    virtual bool write(std::string_view data, std::chrono::milliseconds timeout) = 0;
};

class LocalListener {
  public:
    virtual ~LocalListener() = default;

    // The next connection of a process of this user. Null when `timeout` passed, after
    // interrupt(), or when a connection was dropped before it could be taken (the caller loops).
    // Throws std::runtime_error when the endpoint can take no further connection.
    virtual std::unique_ptr<LocalConnection> accept(std::chrono::milliseconds timeout) = 0;

    // Wakes a waiting accept() and makes every later one return null at once. Any thread.
    virtual void interrupt() = 0;
};

// Listens on the meeting point `name` (letters, digits, '-' and '_'). The caller makes sure it
// is the only process of its kind (a lock): an endpoint left by one that was killed is
// replaced. Throws std::runtime_error with the system's reason.
std::unique_ptr<LocalListener> listen_local(const std::string& name);

// Connects to the process listening on `name`; null when none does or the time ran out.
std::unique_ptr<LocalConnection> connect_local(const std::string& name,
                                               std::chrono::milliseconds timeout);

}  // namespace qm::platform
