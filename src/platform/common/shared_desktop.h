#pragma once

// The system's chat desktop, shared by everyone who holds it: one backend (display connection,
// clipboard owner, paste lock) for the whole program, made on first use and let go with its
// last holder.

#include <memory>
#include <mutex>

#include "platform/chat_desktop.h"

namespace qm::platform::common {

// `Backend` has the members windows, accessibility, capture, input, clipboard and paste_lock.
template <typename Backend>
ChatDesktop shared_chat_desktop() {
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

}  // namespace qm::platform::common
