#include <stdexcept>

#include "platform/posix/chat_desktop_posix.h"
#include "platform/posix/desktop_libraries.h"

namespace qm::platform::posix {

namespace {

using x11::Reply;

std::uint32_t keysym(Key key) {
    switch (key) {
        case Key::control:
            return 0xffe3;  // Control_L
        case Key::v:
            return 0x0076;  // v
        case Key::enter:
            return 0xff0d;  // Return
    }
    return 0;
}

xcb_keycode_t keycode_for(const x11::Connection& x, std::uint32_t wanted) {
    xcb_connection_t* c = x.get();
    const xcb_setup_t* setup = xcb_get_setup(c);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> mapping(xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, static_cast<std::uint8_t>(count)),
        nullptr));
    if (!mapping) {
        x.check();
        throw std::runtime_error("无法读取键盘布局");
    }
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(mapping.get());
    const int per_code = mapping->keysyms_per_keycode;
    // The first column is the key without modifiers, which is what the strokes press.
    for (int i = 0; i < count; ++i) {
        if (per_code > 0 && syms[i * per_code] == wanted) {
            return static_cast<xcb_keycode_t>(setup->min_keycode + i);
        }
    }
    throw std::runtime_error("键盘布局中没有需要的按键");
}

void require_xtest(xcb_connection_t* c) {
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, libxtest().id);
    if (xtest == nullptr || !xtest->present) {
        throw std::runtime_error("X 显示不支持模拟输入（缺少 XTEST 扩展）");
    }
}

}  // namespace

void XTestInput::click(ScreenPoint point) {
    const auto x = display_->connection();
    xcb_connection_t* c = x->get();
    require_xtest(c);
    libxtest().fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, x->root(),
                          static_cast<std::int16_t>(point.x), static_cast<std::int16_t>(point.y),
                          0);
    libxtest().fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    libxtest().fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    if (!x->window_manager_running()) {
        // A click gives a window the keyboard only where a window manager does so; without
        // one, do what it would.
        Reply<xcb_query_pointer_reply_t> pointer(
            xcb_query_pointer_reply(c, xcb_query_pointer(c, x->root()), nullptr));
        if (pointer && pointer->child != XCB_NONE) {
            xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, pointer->child, XCB_CURRENT_TIME);
        }
    }
    x->sync();
}

void XTestInput::press(Key key) {
    key_event(key, true);
}

void XTestInput::release(Key key) {
    key_event(key, false);
}

void XTestInput::key_event(Key key, bool down) {
    const auto x = display_->connection();
    xcb_connection_t* c = x->get();
    require_xtest(c);
    const xcb_keycode_t code = keycode_for(*x, keysym(key));
    libxtest().fake_input(c, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code, XCB_CURRENT_TIME,
                          XCB_NONE, 0, 0, 0);
    x->sync();
}

}  // namespace qm::platform::posix
