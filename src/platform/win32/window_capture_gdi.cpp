#include <windows.h>

#include <stdexcept>
#include <string>

#include "platform/win32/chat_desktop_win32.h"

namespace qm::platform::win32 {
namespace {

// Larger than any screen; a bigger frame is a broken window, not a picture to allocate.
constexpr int MAX_SIDE = 16384;

// The GDI objects of one capture, released in the reverse order of their making whatever
// step fails.
struct CaptureResources {
    HWND window = nullptr;
    HDC window_dc = nullptr;
    HDC memory_dc = nullptr;
    HBITMAP bitmap = nullptr;
    HGDIOBJ previous = nullptr;

    ~CaptureResources() {
        if (previous != nullptr) {
            ::SelectObject(memory_dc, previous);
        }
        if (bitmap != nullptr) {
            ::DeleteObject(bitmap);
        }
        if (memory_dc != nullptr) {
            ::DeleteDC(memory_dc);
        }
        if (window_dc != nullptr) {
            ::ReleaseDC(window, window_dc);
        }
    }
};

}  // namespace

RgbImage GdiCapture::capture(const DesktopWindow& window) {
    CaptureResources r;
    r.window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window.id));
    RECT frame{};
    if (!::IsWindow(r.window) || !::GetWindowRect(r.window, &frame)) {
        throw std::runtime_error("窗口已关闭，无法截图");
    }
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    if (width <= 0 || height <= 0 || ::IsIconic(r.window)) {
        throw std::runtime_error("窗口没有显示在屏幕上，无法截图");
    }
    if (width > MAX_SIDE || height > MAX_SIDE) {
        throw std::runtime_error("窗口过大，无法截图：" + std::to_string(width) + "×" +
                                 std::to_string(height));
    }
    r.window_dc = ::GetWindowDC(r.window);
    if (r.window_dc == nullptr) {
        throw std::runtime_error("窗口截图失败");
    }
    r.memory_dc = ::CreateCompatibleDC(r.window_dc);
    r.bitmap =
        r.memory_dc != nullptr ? ::CreateCompatibleBitmap(r.window_dc, width, height) : nullptr;
    if (r.bitmap == nullptr) {
        throw std::runtime_error("窗口截图失败");
    }
    r.previous = ::SelectObject(r.memory_dc, r.bitmap);
    // PW_RENDERFULLCONTENT: content drawn by the GPU is rendered too.
    if (!::PrintWindow(r.window, r.memory_dc, 2)) {
        throw std::runtime_error("窗口截图失败");
    }
    // The bitmap must leave the DC before its bits are read.
    ::SelectObject(r.memory_dc, r.previous);
    r.previous = nullptr;

    BITMAP info{};
    if (::GetObjectW(r.bitmap, sizeof info, &info) == 0 || info.bmWidth <= 0 ||
        info.bmHeight <= 0) {
        throw std::runtime_error("窗口截图失败");
    }
    // 32-bit pixels, top row first: blue, green, red, filler.
    BITMAPINFO request{};
    request.bmiHeader.biSize = sizeof request.bmiHeader;
    request.bmiHeader.biWidth = info.bmWidth;
    request.bmiHeader.biHeight = -info.bmHeight;
    request.bmiHeader.biPlanes = 1;
    request.bmiHeader.biBitCount = 32;
    request.bmiHeader.biCompression = BI_RGB;
    const std::size_t pixels =
        static_cast<std::size_t>(info.bmWidth) * static_cast<std::size_t>(info.bmHeight);
    std::vector<std::uint8_t> bgrx(pixels * 4);
    if (::GetDIBits(r.memory_dc, r.bitmap, 0, static_cast<UINT>(info.bmHeight), bgrx.data(),
                    &request, DIB_RGB_COLORS) != info.bmHeight) {
        throw std::runtime_error("窗口截图不完整");
    }
    RgbImage image;
    image.width = info.bmWidth;
    image.height = info.bmHeight;
    image.pixels.resize(pixels * 3);
    for (std::size_t i = 0; i < pixels; ++i) {
        image.pixels[i * 3] = bgrx[i * 4 + 2];
        image.pixels[i * 3 + 1] = bgrx[i * 4 + 1];
        image.pixels[i * 3 + 2] = bgrx[i * 4];
    }
    return image;
}

}  // namespace qm::platform::win32
