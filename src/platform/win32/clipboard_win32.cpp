#include <windows.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/win32/chat_desktop_win32.h"
#include "platform/win32/win32_util.h"

namespace qm::platform::win32 {
namespace {

// Another program may hold the clipboard for a moment (a clipboard manager reading our text):
// a few short retries before giving up.
constexpr int OPEN_ATTEMPTS = 10;
constexpr auto OPEN_RETRY_PAUSE = std::chrono::milliseconds(20);

// The clipboard is opened for a window of ours: opened for no window, the system would make
// the owner empty and refuse the data.
class OwnerWindow {
  public:
    OwnerWindow()
        : window_(::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    ::GetModuleHandleW(nullptr), nullptr)) {}
    ~OwnerWindow() {
        if (window_ != nullptr) {
            ::DestroyWindow(window_);
        }
    }
    OwnerWindow(const OwnerWindow&) = delete;
    OwnerWindow& operator=(const OwnerWindow&) = delete;
    HWND get() const { return window_; }

  private:
    HWND window_;
};

// Closes the clipboard on every way out.
struct OpenClipboardGuard {
    ~OpenClipboardGuard() { ::CloseClipboard(); }
};

}  // namespace

void Win32Clipboard::set_text(std::string_view text) {
    const std::wstring wide = widen(text);
    const OwnerWindow owner;
    if (owner.get() == nullptr) {
        throw std::runtime_error("无法占用剪贴板");
    }
    bool opened = false;
    for (int attempt = 0; attempt < OPEN_ATTEMPTS && !opened; ++attempt) {
        if (attempt > 0) {
            std::this_thread::sleep_for(OPEN_RETRY_PAUSE);
        }
        opened = ::OpenClipboard(owner.get());
    }
    if (!opened) {
        throw std::runtime_error("无法占用剪贴板");
    }
    const OpenClipboardGuard close;
    if (!::EmptyClipboard()) {
        throw std::runtime_error("无法占用剪贴板");
    }
    const std::size_t bytes = (wide.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (memory == nullptr) {
        throw std::runtime_error("无法占用剪贴板");
    }
    void* target = ::GlobalLock(memory);
    if (target == nullptr) {
        ::GlobalFree(memory);
        throw std::runtime_error("无法占用剪贴板");
    }
    std::memcpy(target, wide.c_str(), bytes);
    ::GlobalUnlock(memory);
    // On success the system owns the memory; otherwise it is still ours.
    if (::SetClipboardData(CF_UNICODETEXT, memory) == nullptr) {
        ::GlobalFree(memory);
        throw std::runtime_error("无法占用剪贴板");
    }
}

}  // namespace qm::platform::win32
