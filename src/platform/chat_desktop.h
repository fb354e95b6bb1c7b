#pragma once

// Everything the QQ and WeChat channels do with the desktop, in one bundle, so a channel can be
// given the system's desktop or a scripted one.

#include <memory>
#include <mutex>

#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/desktop_windows.h"
#include "platform/input.h"
#include "platform/window_capture.h"

namespace qm::platform {

struct ChatDesktop {
    std::shared_ptr<DesktopWindows> windows;
    std::shared_ptr<AccessibilityTree> accessibility;
    std::shared_ptr<WindowCapture> capture;
    std::shared_ptr<InputDevice> input;
    std::shared_ptr<Clipboard> clipboard;
    // There is one keyboard and one clipboard: a paste (focus, clipboard, keys) holds this
    // from start to end, so two replies never interleave.
    std::shared_ptr<std::mutex> paste_lock = std::make_shared<std::mutex>();
};

// The system's desktop, shared by everyone who holds it: the display connection and the
// clipboard's owner opened on first use, closed when the last holder lets go. Never throws;
// an unreachable desktop makes the calls throw instead.
ChatDesktop system_chat_desktop();

}  // namespace qm::platform
