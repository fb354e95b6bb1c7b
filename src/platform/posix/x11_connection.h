#pragma once

// One connection to the X server, opened on first use and opened again after it breaks, shared
// by the window lookup, capture and input of the chat channels. xcb itself is thread-safe.

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform::x11 {

// Owns an xcb reply (malloc'ed by xcb).
template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

class Connection {
  public:
    // Throws std::runtime_error naming why there is no X display.
    static std::shared_ptr<Connection> open();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    xcb_connection_t* get() const { return connection_; }
    const xcb_screen_t& screen() const { return *screen_; }
    xcb_window_t root() const { return screen_->root; }
    bool broken() const { return xcb_connection_has_error(connection_) != 0; }

    // Throws std::runtime_error("与 X 显示的连接已断开") once the connection is broken.
    void check() const;
    // Waits until the server has handled every request sent so far.
    void sync() const;

    xcb_atom_t atom(std::string_view name) const;

    // A property's bytes (format 8) or items (format 32, as 32-bit values); nullopt when the
    // window or property does not exist. At most `max_bytes` are read.
    std::optional<std::string> text_property(xcb_window_t window, xcb_atom_t property,
                                             xcb_atom_t* type = nullptr,
                                             std::uint32_t max_bytes = 1 << 16) const;
    std::vector<std::uint32_t> cardinal_property(xcb_window_t window, xcb_atom_t property,
                                                 xcb_atom_t type,
                                                 std::uint32_t max_items = 1 << 16) const;

    // Whether an EWMH window manager runs (its check window points at itself).
    bool window_manager_running() const;

  private:
    Connection(xcb_connection_t* connection, const xcb_screen_t* screen);
    xcb_connection_t* connection_;
    const xcb_screen_t* screen_;
    mutable std::mutex atoms_mutex_;
    mutable std::vector<std::pair<std::string, xcb_atom_t>> atoms_;
};

// Hands out the shared connection, opening a new one when there is none or it broke.
class Display {
  public:
    std::shared_ptr<Connection> connection();

  private:
    std::mutex mutex_;
    std::shared_ptr<Connection> current_;
};

// Why no X display can be used, from the environment alone; nullopt when DISPLAY is set.
std::optional<std::string> missing_display_reason();

}  // namespace qm::platform::x11
