#include "platform/chat_desktop.h"
#include "platform/common/shared_desktop.h"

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
    return common::shared_chat_desktop<Backend>();
}

}  // namespace qm::platform
