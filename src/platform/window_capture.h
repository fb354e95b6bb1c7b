#pragma once

// Pictures of windows, for the WeChat channel's OCR.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/desktop_windows.h"

namespace qm::platform {

// Eight-bit red, green, blue per pixel, rows from the top, no padding between rows.
struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 3 bytes

    std::size_t offset(int x, int y) const {
        return (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                static_cast<std::size_t>(x)) *
               3;
    }
};

class WindowCapture {
  public:
    virtual ~WindowCapture() = default;

    // The whole window as it draws itself: the outer frame included where the window draws
    // its own frame (Windows); on X11 the window's own area, without the window manager's
    // decorations. Throws std::runtime_error when it cannot be captured (closed, not shown,
    // off the screen, too large).
    virtual RgbImage capture(const DesktopWindow& window) = 0;
};

}  // namespace qm::platform
