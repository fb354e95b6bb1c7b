#include "platform/chat_desktop.h"

#include "platform/win32/chat_desktop_win32.h"

namespace qm::platform {

namespace {

struct Backend {
    win32::Win32Windows windows;
    win32::UiaTree accessibility;
    win32::GdiCapture capture;
    win32::SendInputDevice input;
    win32::Win32Clipboard clipboard;
    std::shared_ptr<std::mutex> paste_lock = std::make_shared<std::mutex>();
};

}  // namespace

ChatDesktop system_chat_desktop() {
    // One paste lock for the whole program: there is one keyboard and one clipboard.
    static std::mutex mutex;
    static std::weak_ptr<Backend> shared;
    std::lock_guard lock(mutex);
    std::shared_ptr<Backend> backend = shared.lock();
    if (!backend) {
        backend = std::make_shared<Backend>();
        shared = backend;
    }
    return ChatDesktop{
        .windows = std::shared_ptr<DesktopWindows>(backend, &backend->windows),
        .accessibility = std::shared_ptr<AccessibilityTree>(backend, &backend->accessibility),
        .capture = std::shared_ptr<WindowCapture>(backend, &backend->capture),
        .input = std::shared_ptr<InputDevice>(backend, &backend->input),
        .clipboard = std::shared_ptr<Clipboard>(backend, &backend->clipboard),
        .paste_lock = backend->paste_lock,
    };
}

}  // namespace qm::platform
