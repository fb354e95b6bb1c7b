#include "platform/posix/x11_connection.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace qm::platform::x11 {

namespace {

std::string connect_error_text(int code) {
    switch (code) {
        case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
            return "服务器缺少所需扩展";
        case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
            return "内存不足";
        case XCB_CONN_CLOSED_PARSE_ERR:
            return "DISPLAY 的值无法解析";
        case XCB_CONN_CLOSED_INVALID_SCREEN:
            return "没有这个屏幕";
        default:
            return "显示不存在或拒绝了连接";
    }
}

}  // namespace

std::optional<std::string> missing_display_reason() {
    const char* display = std::getenv("DISPLAY");
    if (display != nullptr && *display != '\0') {
        return std::nullopt;
    }
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && *wayland != '\0') {
        return "没有 X 显示：当前是 Wayland 会话，未设置 DISPLAY";
    }
    return "没有 X 显示：未设置 DISPLAY";
}

std::shared_ptr<Connection> Connection::open() {
    if (auto reason = missing_display_reason()) {
        throw std::runtime_error(*reason);
    }
    int screen_number = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screen_number);
    if (const int error = xcb_connection_has_error(connection); error != 0) {
        xcb_disconnect(connection);
        throw std::runtime_error("无法连接 X 显示 " + std::string(std::getenv("DISPLAY")) + "：" +
                                 connect_error_text(error));
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screen_number && it.rem > 0; ++i) {
        xcb_screen_next(&it);
    }
    if (it.rem == 0) {
        xcb_disconnect(connection);
        throw std::runtime_error("无法连接 X 显示 " + std::string(std::getenv("DISPLAY")) + "：" +
                                 connect_error_text(XCB_CONN_CLOSED_INVALID_SCREEN));
    }
    return std::shared_ptr<Connection>(new Connection(connection, it.data));
}

Connection::Connection(xcb_connection_t* connection, const xcb_screen_t* screen)
    : connection_(connection), screen_(screen) {}

Connection::~Connection() {
    xcb_disconnect(connection_);
}

void Connection::check() const {
    if (broken()) {
        throw std::runtime_error("与 X 显示的连接已断开");
    }
}

void Connection::sync() const {
    Reply<xcb_get_input_focus_reply_t> reply(
        xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    check();
}

xcb_atom_t Connection::atom(std::string_view name) const {
    {
        std::lock_guard lock(atoms_mutex_);
        for (const auto& [known, value] : atoms_) {
            if (known == name) {
                return value;
            }
        }
    }
    Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection_,
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data()),
        nullptr));
    if (!reply) {
        check();
        throw std::runtime_error("X 显示没有回答");
    }
    std::lock_guard lock(atoms_mutex_);
    atoms_.emplace_back(std::string(name), reply->atom);
    return reply->atom;
}

std::optional<std::string> Connection::text_property(xcb_window_t window, xcb_atom_t property,
                                                     xcb_atom_t* type,
                                                     std::uint32_t max_bytes) const {
    Reply<xcb_get_property_reply_t> reply(
        xcb_get_property_reply(connection_,
                               xcb_get_property(connection_, 0, window, property,
                                                XCB_GET_PROPERTY_TYPE_ANY, 0, (max_bytes + 3) / 4),
                               nullptr));
    if (!reply || reply->type == XCB_NONE || reply->format != 8) {
        return std::nullopt;
    }
    if (type != nullptr) {
        *type = reply->type;
    }
    const int length = xcb_get_property_value_length(reply.get());
    const char* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
    return std::string(data, static_cast<std::size_t>(length));
}

std::vector<std::uint32_t> Connection::cardinal_property(xcb_window_t window, xcb_atom_t property,
                                                         xcb_atom_t type,
                                                         std::uint32_t max_items) const {
    Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection_, xcb_get_property(connection_, 0, window, property, type, 0, max_items),
        nullptr));
    if (!reply || reply->type != type || reply->format != 32) {
        return {};
    }
    const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
    const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    return std::vector<std::uint32_t>(items, items + count);
}

bool Connection::window_manager_running() const {
    const xcb_atom_t check_atom = atom("_NET_SUPPORTING_WM_CHECK");
    const auto on_root = cardinal_property(root(), check_atom, XCB_ATOM_WINDOW, 1);
    if (on_root.empty() || on_root[0] == XCB_NONE) {
        return false;
    }
    // A window manager that died leaves the root property behind, pointing at a window that
    // is gone or no longer points at itself.
    const auto on_child = cardinal_property(on_root[0], check_atom, XCB_ATOM_WINDOW, 1);
    return !on_child.empty() && on_child[0] == on_root[0];
}

std::shared_ptr<Connection> Display::connection() {
    std::lock_guard lock(mutex_);
    if (!current_ || current_->broken()) {
        current_.reset();
        current_ = Connection::open();
    }
    // Nobody reads events here; what arrives are errors of requests made without waiting for
    // an answer (a window that closed meanwhile), which would otherwise pile up.
    while (xcb_generic_event_t* event = xcb_poll_for_event(current_->get())) {
        std::free(event);
    }
    return current_;
}

}  // namespace qm::platform::x11
