#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "platform/posix/chat_desktop_posix.h"
#include "platform/posix/desktop_libraries.h"
#include "platform/utf8_path.h"

namespace qm::platform::posix {

namespace {

using x11::Reply;

// WM_NAME in the ISO Latin-1 encoding of the STRING type, as UTF-8.
std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Top-level windows, bottom of the stack first.
std::vector<xcb_window_t> top_level_windows(const x11::Connection& x) {
    xcb_connection_t* c = x.get();
    if (x.window_manager_running()) {
        auto stacking =
            x.cardinal_property(x.root(), x.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
        if (stacking.empty()) {
            stacking = x.cardinal_property(x.root(), x.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
        }
        return {stacking.begin(), stacking.end()};
    }
    Reply<xcb_query_tree_reply_t> tree(
        xcb_query_tree_reply(c, xcb_query_tree(c, x.root()), nullptr));
    if (!tree) {
        x.check();
        throw std::runtime_error("无法列出 X 显示上的窗口");
    }
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    const int count = xcb_query_tree_children_length(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    cookies.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        cookies.push_back(xcb_get_window_attributes(c, children[i]));
    }
    std::vector<xcb_window_t> shown;
    for (int i = 0; i < count; ++i) {
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, cookies[static_cast<std::size_t>(i)], nullptr));
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
            !attributes->override_redirect) {
            shown.push_back(children[i]);
        }
    }
    return shown;
}

// The titles of many windows in two round trips: _NET_WM_NAME, else WM_NAME.
std::vector<std::optional<std::string>> window_titles(const x11::Connection& x,
                                                      const std::vector<xcb_window_t>& windows) {
    xcb_connection_t* c = x.get();
    const xcb_atom_t utf8 = x.atom("UTF8_STRING");
    const xcb_atom_t net_name = x.atom("_NET_WM_NAME");
    constexpr std::uint32_t title_words = 1024;
    std::vector<std::optional<std::string>> titles(windows.size());
    std::vector<xcb_get_property_cookie_t> cookies;
    for (const xcb_window_t w : windows) {
        cookies.push_back(xcb_get_property(c, 0, w, net_name, utf8, 0, title_words));
    }
    for (std::size_t i = 0; i < windows.size(); ++i) {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookies[i], nullptr));
        if (reply && reply->type == utf8 && reply->format == 8) {
            titles[i] =
                std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                            static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
        }
    }
    cookies.clear();
    for (const xcb_window_t w : windows) {
        cookies.push_back(
            xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, title_words));
    }
    for (std::size_t i = 0; i < windows.size(); ++i) {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookies[i], nullptr));
        if (titles[i] || !reply || reply->format != 8) {
            continue;
        }
        const std::string_view bytes(
            static_cast<const char*>(xcb_get_property_value(reply.get())),
            static_cast<std::size_t>(xcb_get_property_value_length(reply.get())));
        if (reply->type == utf8) {
            titles[i] = std::string(bytes);
        } else if (reply->type == XCB_ATOM_STRING) {
            titles[i] = latin1_to_utf8(bytes);
        }
    }
    return titles;
}

// The process that made the window, as the X server knows it from the client's socket; the
// window's own _NET_WM_PID claim only on a server without the X-Resource extension.
long window_pid(const x11::Connection& x, xcb_window_t window) {
    xcb_connection_t* c = x.get();
    const LibXRes* xres = nullptr;
    try {
        xres = &libxres();
    } catch (const std::runtime_error&) {
        // Without the client library, as without the extension: the window's own claim.
    }
    const xcb_query_extension_reply_t* res =
        xres == nullptr ? nullptr : xcb_get_extension_data(c, xres->id);
    if (res != nullptr && res->present) {
        xcb_res_client_id_spec_t spec{window, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        Reply<xcb_res_query_client_ids_reply_t> reply(
            xres->query_client_ids_reply(c, xres->query_client_ids(c, 1, &spec), nullptr));
        if (!reply) {
            return 0;
        }
        for (auto it = xres->ids_iterator(reply.get()); it.rem > 0; xres->value_next(&it)) {
            if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) != 0 &&
                xres->value_length(it.data) == 1) {
                return static_cast<long>(*xres->value(it.data));
            }
        }
        // A client on another machine has no process here.
        return 0;
    }
    const auto pid = x.cardinal_property(window, x.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 1);
    return pid.empty() ? 0 : static_cast<long>(pid[0]);
}

ScreenRect outer_frame(const x11::Connection& x, xcb_window_t window) {
    xcb_connection_t* c = x.get();
    auto geometry_cookie = xcb_get_geometry(c, window);
    auto position_cookie = xcb_translate_coordinates(c, window, x.root(), 0, 0);
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c, geometry_cookie, nullptr));
    Reply<xcb_translate_coordinates_reply_t> position(
        xcb_translate_coordinates_reply(c, position_cookie, nullptr));
    if (!geometry || !position) {
        x.check();
        throw std::runtime_error("窗口已关闭");
    }
    ScreenRect frame{position->dst_x, position->dst_y, position->dst_x + geometry->width,
                     position->dst_y + geometry->height};
    // The window manager's decorations belong to the outer frame, as on Windows.
    const auto extents =
        x.cardinal_property(window, x.atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL, 4);
    if (extents.size() == 4) {
        frame.left -= static_cast<int>(extents[0]);
        frame.right += static_cast<int>(extents[1]);
        frame.top -= static_cast<int>(extents[2]);
        frame.bottom += static_cast<int>(extents[3]);
    }
    return frame;
}

}  // namespace

std::string process_executable_name(long pid) {
    if (pid <= 0) {
        return {};
    }
    std::error_code error;
    const auto target =
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    if (error) {
        return {};
    }
    std::string name = path_to_utf8(target.filename());
    // The kernel marks a program whose file was replaced or removed while it runs.
    constexpr std::string_view deleted = " (deleted)";
    if (name.size() > deleted.size() && name.ends_with(deleted)) {
        name.resize(name.size() - deleted.size());
    }
    return name;
}

std::optional<DesktopWindow> X11Windows::find_window(std::string_view title) {
    const auto x = display_->connection();
    const auto windows = top_level_windows(*x);
    const auto titles = window_titles(*x, windows);
    // The topmost of several windows of the same title is the one the user sees.
    for (std::size_t i = windows.size(); i-- > 0;) {
        if (!titles[i] || *titles[i] != title) {
            continue;
        }
        DesktopWindow found;
        found.id = windows[i];
        found.title = std::string(title);
        found.pid = window_pid(*x, windows[i]);
        found.process_name = process_executable_name(found.pid);
        found.frame = outer_frame(*x, windows[i]);
        return found;
    }
    x->check();
    return std::nullopt;
}

void X11Windows::bring_to_front(const DesktopWindow& window) {
    const auto x = display_->connection();
    xcb_connection_t* c = x->get();
    const auto id = static_cast<xcb_window_t>(window.id);
    if (x->window_manager_running()) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = id;
        event.type = x->atom("_NET_ACTIVE_WINDOW");
        event.data.data32[0] = 2;  // a request on the user's behalf, like a pager's
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c, 0, x->root(),
                       XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                       reinterpret_cast<const char*>(&event));
    } else {
        // Without a window manager nobody else raises windows or moves the keyboard focus.
        const std::uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c, id, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, id, XCB_CURRENT_TIME);
    }
    x->sync();
}

}  // namespace qm::platform::posix
