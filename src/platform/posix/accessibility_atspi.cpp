#include <dbus/dbus.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/posix/chat_desktop_posix.h"
#include "platform/posix/desktop_libraries.h"

namespace qm::platform::posix {

namespace {

// A tree past these is not a chat window; refusing it keeps a cycle short.
constexpr std::size_t MAX_ELEMENTS = 20000;
constexpr std::size_t MAX_DEPTH = 256;
// Per call to an application; a program that hangs costs a cycle this long, not forever.
constexpr int CALL_TIMEOUT_MS = 1000;
constexpr int STARTUP_TIMEOUT_MS = 3000;
constexpr int BUS_TIMEOUT_MS = 2000;

struct Session {
    std::mutex mutex;
    bool ready = false;
    GMainContext* context = nullptr;
};

Session& session() {
    static Session instance;
    return instance;
}

std::string getenv_text(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// What the X server's root window says the accessibility bus is; libatspi asks it first.
std::string bus_address_from_x() {
    std::string display = getenv_text("AT_SPI_DISPLAY");
    if (display.empty()) {
        display = getenv_text("DISPLAY");
        const auto colon = display.rfind(':');
        const auto dot = display.rfind('.');
        if (colon != std::string::npos && dot != std::string::npos && dot > colon) {
            display.resize(dot);
        }
    }
    if (display.empty()) {
        return {};
    }
    int screen = 0;
    xcb_connection_t* c = xcb_connect(display.c_str(), &screen);
    std::string address;
    if (xcb_connection_has_error(c) == 0) {
        const char* name = "AT_SPI_BUS";
        x11::Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr));
        const xcb_screen_t* first = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        if (atom && atom->atom != XCB_NONE && first != nullptr) {
            x11::Reply<xcb_get_property_reply_t> value(xcb_get_property_reply(
                c, xcb_get_property(c, 0, first->root, atom->atom, XCB_ATOM_STRING, 0, 2048),
                nullptr));
            if (value && value->format == 8) {
                address.assign(
                    static_cast<const char*>(xcb_get_property_value(value.get())),
                    static_cast<std::size_t>(xcb_get_property_value_length(value.get())));
            }
        }
    }
    xcb_disconnect(c);
    return address;
}

std::string bus_address_from_session() {
    if (getenv_text("DBUS_SESSION_BUS_ADDRESS").empty()) {
        throw std::runtime_error(
            "无障碍总线不可用：没有 D-Bus 会话总线（未设置 DBUS_SESSION_BUS_ADDRESS）");
    }
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (bus == nullptr) {
        dbus_error_free(&error);
        throw std::runtime_error("无障碍总线不可用：无法连接 D-Bus 会话总线");
    }
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    DBusMessage* call =
        dbus_message_new_method_call("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress");
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(bus, call, BUS_TIMEOUT_MS, &error);
    dbus_message_unref(call);
    std::string address;
    const char* text = nullptr;
    if (reply != nullptr &&
        dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) &&
        text != nullptr) {
        address = text;
    }
    if (reply != nullptr) {
        dbus_message_unref(reply);
    }
    dbus_error_free(&error);
    dbus_connection_close(bus);
    dbus_connection_unref(bus);
    if (address.empty()) {
        throw std::runtime_error(
            "无障碍总线不可用：会话总线上没有 org.a11y.Bus（at-spi-bus-launcher 未运行）");
    }
    return address;
}

// libatspi ends the process when it finds no accessibility bus, so the bus is looked up the
// way it does and tried first.
void check_accessibility_bus() {
    std::string address = getenv_text("AT_SPI_BUS_ADDRESS");
    if (address.empty() && !getenv_text("DISPLAY").empty() &&
        std::getenv("WAYLAND_DISPLAY") == nullptr) {
        address = bus_address_from_x();
    }
    if (address.empty()) {
        address = bus_address_from_session();
    }
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_connection_open_private(address.c_str(), &error);
    const bool registered = bus != nullptr && dbus_bus_register(bus, &error);
    dbus_error_free(&error);
    if (bus != nullptr) {
        dbus_connection_close(bus);
        dbus_connection_unref(bus);
    }
    if (!registered) {
        throw std::runtime_error("无障碍总线不可用：无法连接 " + address);
    }
}

// Handles what the applications sent meanwhile (cache updates, events), so it never piles up.
void drain(GMainContext* context) {
    for (int i = 0; i < 10000 && libatspi().main_context_iteration(context, FALSE); ++i) {
    }
}

std::unique_lock<std::mutex> ready_session() {
    Session& s = session();
    std::unique_lock lock(s.mutex);
    if (!s.ready) {
        check_accessibility_bus();
        if (libatspi().init() > 1) {
            throw std::runtime_error("无障碍接口初始化失败");
        }
        libatspi().set_timeout(CALL_TIMEOUT_MS, STARTUP_TIMEOUT_MS);
        s.context = libatspi().main_context_new();
        libatspi().set_main_context(s.context);
        s.ready = true;
    }
    drain(s.context);
    return lock;
}

struct Unref {
    void operator()(AtspiAccessible* a) const { libatspi().object_unref(a); }
};
using Accessible = std::unique_ptr<AtspiAccessible, Unref>;

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() { libatspi().clear_error(&error); }
    GError** out() {
        libatspi().clear_error(&error);
        return &error;
    }
    bool failed() const { return error != nullptr; }
};

std::string take_text(gchar* text) {
    std::string out = text == nullptr ? std::string() : std::string(text);
    libatspi().free(text);
    return out;
}

// The window's accessible frame, in the application of the window's process.
Accessible find_frame(const DesktopWindow& window) {
    ErrorHolder error;
    Accessible desktop(libatspi().get_desktop(0));
    if (!desktop) {
        throw std::runtime_error("无法读取无障碍信息");
    }
    libatspi().clear_cache(desktop.get());
    const gint apps = libatspi().get_child_count(desktop.get(), error.out());
    for (gint i = 0; i < apps; ++i) {
        Accessible app(libatspi().get_child_at_index(desktop.get(), i, error.out()));
        if (!app) {
            continue;
        }
        const guint pid = libatspi().get_process_id(app.get(), error.out());
        if (error.failed() || window.pid <= 0 || static_cast<long>(pid) != window.pid) {
            continue;
        }
        const gint frames = libatspi().get_child_count(app.get(), error.out());
        for (gint f = 0; f < frames; ++f) {
            Accessible frame(libatspi().get_child_at_index(app.get(), f, error.out()));
            if (frame && take_text(libatspi().get_name(frame.get(), error.out())) == window.title) {
                libatspi().clear_cache(frame.get());
                return frame;
            }
        }
    }
    throw std::runtime_error("无障碍信息中找不到窗口“" + window.title +
                             "”（程序可能没有开启无障碍支持）");
}

std::optional<ScreenRect> screen_extents(AtspiAccessible* node) {
    AtspiComponent* component = libatspi().get_component_iface(node);
    if (component == nullptr) {
        return std::nullopt;
    }
    ErrorHolder error;
    AtspiRect* rect = libatspi().get_extents(component, ATSPI_COORD_TYPE_SCREEN, error.out());
    libatspi().object_unref(component);
    if (rect == nullptr) {
        return std::nullopt;
    }
    const ScreenRect out{rect->x, rect->y, rect->x + rect->width, rect->y + rect->height};
    libatspi().free(rect);
    return out;
}

std::string shown_text(AtspiAccessible* node) {
    ErrorHolder error;
    std::string text = take_text(libatspi().get_name(node, error.out()));
    if (!text.empty()) {
        return text;
    }
    AtspiText* iface = libatspi().get_text_iface(node);
    if (iface == nullptr) {
        return text;
    }
    const gint count = libatspi().get_character_count(iface, error.out());
    if (!error.failed() && count > 0) {
        text = take_text(libatspi().get_text(iface, 0, count, error.out()));
    }
    libatspi().object_unref(iface);
    return text;
}

bool is_editable(AtspiAccessible* node) {
    AtspiStateSet* states = libatspi().get_state_set(node);
    if (states == nullptr) {
        return false;
    }
    const bool editable = libatspi().state_set_contains(states, ATSPI_STATE_EDITABLE);
    libatspi().object_unref(states);
    return editable;
}

// Visits the frame's descendants depth first, in document order, until `visit` says stop.
// Elements that vanish while they are read are passed over.
template <typename Visit>
void walk(AtspiAccessible* frame, Visit&& visit) {
    std::vector<std::pair<Accessible, std::size_t>> stack;
    stack.emplace_back(Accessible(static_cast<AtspiAccessible*>(libatspi().object_ref(frame))), 0);
    std::size_t seen = 0;
    while (!stack.empty()) {
        auto [node, depth] = std::move(stack.back());
        stack.pop_back();
        if (++seen > MAX_ELEMENTS || depth > MAX_DEPTH) {
            throw std::runtime_error("窗口的界面元素过多，无法读取");
        }
        ErrorHolder error;
        const AtspiRole role = libatspi().get_role(node.get(), error.out());
        if (error.failed()) {
            continue;
        }
        if (depth > 0 && !visit(node.get(), role)) {
            return;
        }
        const gint count = libatspi().get_child_count(node.get(), error.out());
        for (gint i = count; i-- > 0;) {
            Accessible child(libatspi().get_child_at_index(node.get(), i, error.out()));
            if (child) {
                stack.emplace_back(std::move(child), depth + 1);
            }
        }
    }
}

}  // namespace

std::vector<AccessibleText> AtspiTree::text_elements(const DesktopWindow& window) {
    const auto lock = ready_session();
    Accessible frame = find_frame(window);
    std::vector<AccessibleText> texts;
    walk(frame.get(), [&](AtspiAccessible* node, AtspiRole role) {
        if (role == ATSPI_ROLE_LABEL || role == ATSPI_ROLE_STATIC) {
            if (auto bounds = screen_extents(node)) {
                texts.push_back({shown_text(node), *bounds});
            }
        }
        return true;
    });
    return texts;
}

std::optional<ScreenRect> AtspiTree::edit_control(const DesktopWindow& window) {
    const auto lock = ready_session();
    Accessible frame = find_frame(window);
    std::optional<ScreenRect> found;
    walk(frame.get(), [&](AtspiAccessible* node, AtspiRole role) {
        if ((role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_TEXT) && is_editable(node)) {
            found = screen_extents(node);
        }
        return !found;
    });
    return found;
}

}  // namespace qm::platform::posix
