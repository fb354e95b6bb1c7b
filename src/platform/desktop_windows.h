#pragma once

// Top-level windows of the desktop, found by their exact title. The chat channels look their
// window up anew for every read and every reply, and check which program owns it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

// Screen pixels; right and bottom lie just outside the rectangle.
struct ScreenRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;

    int width() const { return right - left; }
    int height() const { return bottom - top; }
    bool operator==(const ScreenRect&) const = default;
};

struct ScreenPoint {
    int x = 0;
    int y = 0;
    bool operator==(const ScreenPoint&) const = default;
};

// The system's handle of a window (an HWND, an X window id).
using WindowId = std::uint64_t;

struct DesktopWindow {
    WindowId id = 0;
    std::string title;
    // The process that owns the window as the window system knows it; 0 and "" when unknown.
    long pid = 0;
    std::string process_name;  // executable file name, e.g. "QQ.exe" or "qq"
    ScreenRect frame;          // outer frame on the screen
};

class DesktopWindows {
  public:
    virtual ~DesktopWindows() = default;

    // The top-level window whose title is exactly `title`; nullopt when there is none.
    // Throws std::runtime_error with the user's sentence when the window system cannot be
    // reached (no display, a Wayland-only session, a broken connection).
    virtual std::optional<DesktopWindow> find_window(std::string_view title) = 0;

    // Raises the window and gives it the keyboard. Throws std::runtime_error.
    virtual void bring_to_front(const DesktopWindow& window) = 0;
};

}  // namespace qm::platform
