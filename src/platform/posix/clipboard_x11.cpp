#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <stdexcept>

#include "platform/posix/chat_desktop_posix.h"

namespace qm::platform::posix {

using x11::Reply;

struct X11Clipboard::Owner {
    std::shared_ptr<x11::Connection> x;
    xcb_window_t window = XCB_NONE;
    xcb_atom_t clipboard = XCB_NONE;
    xcb_atom_t targets = XCB_NONE;
    xcb_atom_t utf8 = XCB_NONE;
    xcb_atom_t text_atom = XCB_NONE;
    xcb_atom_t mime_utf8 = XCB_NONE;
    int wake[2] = {-1, -1};
    std::atomic<bool> ended{false};
    std::atomic<bool> stopping{false};

    // Held by a take and by the handling of a lost selection from start to end, so a notice
    // of loss is never judged in the middle of a take.
    std::mutex ownership;
    std::mutex mutex;  // guards text and owning, shared with the serving thread
    std::string text;
    bool owning = false;

    std::thread thread;

    Owner() {
        x = x11::Connection::open();
        xcb_connection_t* c = x->get();
        clipboard = x->atom("CLIPBOARD");
        targets = x->atom("TARGETS");
        utf8 = x->atom("UTF8_STRING");
        text_atom = x->atom("TEXT");
        mime_utf8 = x->atom("text/plain;charset=utf-8");
        window = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x->root(), 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        x->sync();
        if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            throw std::runtime_error("无法启动剪贴板服务");
        }
        thread = std::thread([this] { serve(); });
    }

    ~Owner() {
        stopping = true;
        nudge();
        thread.join();
        ::close(wake[0]);
        ::close(wake[1]);
    }

    void nudge() const {
        const char byte = 1;
        [[maybe_unused]] const auto written = ::write(wake[1], &byte, 1);
    }

    void take(std::string_view new_text) {
        std::lock_guard taking(ownership);
        {
            std::lock_guard lock(mutex);
            text.assign(new_text);
            owning = true;
        }
        xcb_connection_t* c = x->get();
        xcb_set_selection_owner(c, window, clipboard, XCB_CURRENT_TIME);
        Reply<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, clipboard), nullptr));
        if (!owner || owner->owner != window) {
            std::lock_guard lock(mutex);
            owning = false;
            text.clear();
            x->check();
            throw std::runtime_error("无法占用剪贴板");
        }
        // Waiting for that answer may have read requests off the socket into xcb's queue,
        // where the serving thread's poll does not see them.
        nudge();
    }

    void serve() {
        xcb_connection_t* c = x->get();
        std::array<pollfd, 2> fds{pollfd{xcb_get_file_descriptor(c), POLLIN, 0},
                                  pollfd{wake[0], POLLIN, 0}};
        while (!x->broken()) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
                handle(event);
                std::free(event);
            }
            if (x->broken()) {
                break;
            }
            xcb_flush(c);
            if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
                break;
            }
            if (fds[1].revents != 0) {
                char drained[64];
                [[maybe_unused]] const auto got = ::read(wake[0], drained, sizeof drained);
                if (stopping) {
                    return;
                }
            }
        }
        ended = true;
    }

    void handle(const xcb_generic_event_t* event) {
        switch (event->response_type & 0x7f) {
            case XCB_SELECTION_CLEAR: {
                // Another program took the clipboard. The notice may arrive after a later
                // set_text took it back, so the server is asked who owns it now.
                std::lock_guard judging(ownership);
                xcb_connection_t* c = x->get();
                Reply<xcb_get_selection_owner_reply_t> owner(xcb_get_selection_owner_reply(
                    c, xcb_get_selection_owner(c, clipboard), nullptr));
                if (!owner || owner->owner != window) {
                    std::lock_guard lock(mutex);
                    owning = false;
                    text.clear();
                }
                break;
            }
            case XCB_SELECTION_REQUEST:
                answer(*reinterpret_cast<const xcb_selection_request_event_t*>(event));
                break;
            default:
                break;
        }
    }

    void answer(const xcb_selection_request_event_t& request) {
        xcb_connection_t* c = x->get();
        // Clients from before ICCCM 2 name no property; the target then serves as one.
        const xcb_atom_t property =
            request.property == XCB_NONE ? request.target : request.property;
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = request.time;
        notify.requestor = request.requestor;
        notify.selection = request.selection;
        notify.target = request.target;
        notify.property = XCB_NONE;

        std::lock_guard lock(mutex);
        if (request.selection == clipboard && owning) {
            if (request.target == targets) {
                const std::array<xcb_atom_t, 4> offered{targets, utf8, mime_utf8, text_atom};
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property,
                                    XCB_ATOM_ATOM, 32, offered.size(), offered.data());
                notify.property = property;
            } else if (request.target == utf8 || request.target == mime_utf8 ||
                       request.target == text_atom) {
                // Replies are a few thousand characters; a text past one request's size
                // would need the incremental protocol, and is refused instead.
                const std::size_t limit =
                    static_cast<std::size_t>(xcb_get_maximum_request_length(c)) * 4 - 64;
                if (text.size() <= limit) {
                    const xcb_atom_t type = request.target == mime_utf8 ? mime_utf8 : utf8;
                    xcb_change_property(c, XCB_PROP_MODE_REPLACE, request.requestor, property, type,
                                        8, static_cast<std::uint32_t>(text.size()), text.data());
                    notify.property = property;
                }
            }
        }
        xcb_send_event(c, 0, request.requestor, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&notify));
        xcb_flush(c);
    }
};

X11Clipboard::X11Clipboard() = default;
X11Clipboard::~X11Clipboard() = default;

void X11Clipboard::set_text(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (!owner_ || owner_->ended || owner_->x->broken()) {
        owner_.reset();
        owner_ = std::make_unique<Owner>();
    }
    owner_->take(text);
}

}  // namespace qm::platform::posix
