#include "platform/posix/chat_desktop_posix.h"
#include "platform/chat_desktop.h"
#include "platform/common/shared_desktop.h"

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
    return common::shared_chat_desktop<Backend>();
}

}  // namespace qm::platform
