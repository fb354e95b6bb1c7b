#include "platform/posix/chat_desktop_posix.h"
#include "platform/chat_desktop.h"

namespace qm::platform {

namespace {

struct Backend {
    std::shared_ptr<x11::Display> display = std::make_shared<x11::Display>();
    posix::X11Windows windows{display};
    posix::AtspiTree accessibility;
    posix::X11Capture capture{display};
    posix::XTestInput input{display};
    posix::X11Clipboard clipboard;
    std::shared_ptr<std::mutex> paste_lock = std::make_shared<std::mutex>();
};

}  // namespace

ChatDesktop system_chat_desktop() {
    // One display connection and one clipboard owner for the whole program, alive while
    // someone holds them; nothing opens before the first call that needs it.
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
