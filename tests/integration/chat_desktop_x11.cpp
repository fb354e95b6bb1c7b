// The X11 side of the chat channels' desktop against a real X server: window lookup with the
// server's record of the owner process, capture, and the clipboard as another client sees it.

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/chat_desktop.h"
#include "support/desktop_session.h"

namespace qm {
namespace {

using platform::DesktopWindow;
using test::DesktopSession;

// A second client of the X server, as the other programs on the desktop are.
class XClient {
  public:
    XClient() {
        DesktopSession::shared();
        c_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c_) != 0) {
            throw std::runtime_error("cannot connect to the test's X server");
        }
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    }
    ~XClient() { xcb_disconnect(c_); }

    xcb_connection_t* get() const { return c_; }
    xcb_window_t root() const { return screen_->root; }

    xcb_atom_t atom(const std::string& name) const {
        auto* reply = xcb_intern_atom_reply(
            c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
            nullptr);
        const xcb_atom_t atom = reply->atom;
        std::free(reply);
        return atom;
    }

    void sync() const {
        std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    }

    struct Options {
        std::optional<std::string> net_name;     // _NET_WM_NAME, UTF-8
        std::optional<std::string> latin1_name;  // WM_NAME, STRING
        std::optional<std::uint32_t> claimed_pid;
        bool map = true;
    };

    xcb_window_t window(int x, int y, int width, int height, std::uint32_t rgb,
                        const Options& options) const {
        const xcb_window_t w = xcb_generate_id(c_);
        const std::uint32_t values[] = {rgb};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root(), static_cast<std::int16_t>(x),
                          static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width),
                          static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen_->root_visual, XCB_CW_BACK_PIXEL, values);
        if (options.net_name) {
            xcb_change_property(
                c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8,
                static_cast<std::uint32_t>(options.net_name->size()), options.net_name->data());
        }
        if (options.latin1_name) {
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                                static_cast<std::uint32_t>(options.latin1_name->size()),
                                options.latin1_name->data());
        }
        if (options.claimed_pid) {
            xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom("_NET_WM_PID"),
                                XCB_ATOM_CARDINAL, 32, 1, &*options.claimed_pid);
        }
        if (options.map) {
            xcb_map_window(c_, w);
        }
        sync();
        return w;
    }

    void destroy(xcb_window_t w) const {
        xcb_destroy_window(c_, w);
        sync();
    }

    // The CLIPBOARD converted to `target` for this client; nullopt when the owner refuses.
    std::optional<std::string> clipboard(const std::string& target) const {
        const xcb_window_t requestor = window(0, 0, 1, 1, 0, {.map = false});
        const xcb_atom_t property = atom("QM_TEST_SELECTION");
        xcb_convert_selection(c_, requestor, atom("CLIPBOARD"), atom(target), property,
                              XCB_CURRENT_TIME);
        xcb_flush(c_);
        std::optional<std::string> result;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            xcb_generic_event_t* event = xcb_poll_for_event(c_);
            if (event == nullptr) {
                pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
                ::poll(&fd, 1, 100);
                continue;
            }
            const bool notified = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
            const auto notify = *reinterpret_cast<xcb_selection_notify_event_t*>(event);
            std::free(event);
            if (!notified) {
                continue;
            }
            if (notify.property != XCB_NONE) {
                auto* reply =
                    xcb_get_property_reply(c_,
                                           xcb_get_property(c_, 1, requestor, property,
                                                            XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
                                           nullptr);
                if (reply != nullptr) {
                    result =
                        std::string(static_cast<const char*>(xcb_get_property_value(reply)),
                                    static_cast<std::size_t>(xcb_get_property_value_length(reply)));
                    std::free(reply);
                }
            }
            destroy(requestor);
            return result;
        }
        throw std::runtime_error("no answer from the clipboard's owner");
    }

    void take_clipboard() const {
        const xcb_window_t owner = window(0, 0, 1, 1, 0, {.map = false});
        xcb_set_selection_owner(c_, owner, atom("CLIPBOARD"), XCB_CURRENT_TIME);
        sync();
    }

  private:
    xcb_connection_t* c_ = nullptr;
    const xcb_screen_t* screen_ = nullptr;
};

// The picture of the window of that title, which must have the given size.
platform::RgbImage captured(platform::ChatDesktop& desktop, const char* title, int width,
                            int height) {
    auto image = desktop.capture->capture(*desktop.windows->find_window(title));
    EXPECT_EQ(image.width, width) << title;
    EXPECT_EQ(image.height, height) << title;
    image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
    return image;
}

std::string own_executable_name() {
    return std::filesystem::read_symlink("/proc/self/exe").filename().string();
}

TEST(ChatDesktopX11, FindsAWindowByItsExactTitleWithItsCreatorProcess) {
    XClient x;
    const xcb_window_t w = x.window(30, 40, 300, 200, 0xffffff, {.net_name = "我的手机"});
    auto desktop = platform::system_chat_desktop();
    const auto found = desktop.windows->find_window("我的手机");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, w);
    EXPECT_EQ(found->title, "我的手机");
    EXPECT_EQ(found->pid, ::getpid());
    EXPECT_EQ(found->process_name, own_executable_name());
    EXPECT_EQ(found->frame, (platform::ScreenRect{30, 40, 330, 240}));
    for (const char* other : {"我的", "我的手机 ", " 我的手机", "我的手机2"}) {
        EXPECT_FALSE(desktop.windows->find_window(other)) << other;
    }
    x.destroy(w);
    EXPECT_FALSE(desktop.windows->find_window("我的手机"));
}

TEST(ChatDesktopX11, TitlesFromTheOlderNameAndOnlyShownWindowsCount) {
    XClient x;
    const xcb_window_t latin = x.window(0, 0, 50, 50, 0, {.latin1_name = "Caf\xe9"});
    const xcb_window_t hidden = x.window(0, 0, 50, 50, 0, {.net_name = "隐藏", .map = false});
    auto desktop = platform::system_chat_desktop();
    const auto found = desktop.windows->find_window("Café");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id, latin);
    EXPECT_FALSE(desktop.windows->find_window("隐藏"));
    x.destroy(latin);
    x.destroy(hidden);
}

TEST(ChatDesktopX11, AWindowClaimingAnotherProcessIsReportedWithItsRealOne) {
    // Any program may write _NET_WM_PID; the server knows which client made the window.
    XClient x;
    const xcb_window_t w =
        x.window(0, 0, 50, 50, 0, {.net_name = "文件传输助手", .claimed_pid = 1});
    auto desktop = platform::system_chat_desktop();
    const auto found = desktop.windows->find_window("文件传输助手");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pid, ::getpid());
    EXPECT_EQ(found->process_name, own_executable_name());
    x.destroy(w);
}

TEST(ChatDesktopX11, TheTopmostOfTwoWindowsWithOneTitleIsFound) {
    XClient x;
    const xcb_window_t lower = x.window(0, 0, 50, 50, 0, {.net_name = "我的手机"});
    const xcb_window_t upper = x.window(0, 0, 50, 50, 0, {.net_name = "我的手机"});
    auto desktop = platform::system_chat_desktop();
    EXPECT_EQ(desktop.windows->find_window("我的手机")->id, upper);
    desktop.windows->bring_to_front(*desktop.windows->find_window("我的手机"));
    const std::uint32_t above = XCB_STACK_MODE_ABOVE;
    xcb_configure_window(x.get(), lower, XCB_CONFIG_WINDOW_STACK_MODE, &above);
    x.sync();
    EXPECT_EQ(desktop.windows->find_window("我的手机")->id, lower);
    x.destroy(lower);
    x.destroy(upper);
}

TEST(ChatDesktopX11, CaptureGivesTheWindowsPixelsAndBlackWhereItLeavesTheScreen) {
    XClient x;
    auto desktop = platform::system_chat_desktop();
    const xcb_window_t inside = x.window(10, 10, 200, 100, 0xff8000, {.net_name = "里面"});
    const auto image = captured(desktop, "里面", 200, 100);
    for (const auto& [px, py] : {std::pair{0, 0}, std::pair{199, 99}, std::pair{50, 20}}) {
        const auto* p = image.pixels.data() + image.offset(px, py);
        EXPECT_EQ((std::array<int, 3>{p[0], p[1], p[2]}), (std::array<int, 3>{0xff, 0x80, 0x00}))
            << px << "," << py;
    }

    // The screen is 1280×1024: 80×24 pixels of this window lie on it.
    const xcb_window_t edge = x.window(1200, 1000, 200, 100, 0x00ff00, {.net_name = "边上"});
    const auto cut = captured(desktop, "边上", 200, 100);
    EXPECT_EQ(cut.pixels[cut.offset(10, 10) + 1], 0xff);
    EXPECT_EQ(cut.pixels[cut.offset(150, 50) + 1], 0x00);
    EXPECT_EQ(cut.pixels[cut.offset(10, 50) + 1], 0x00);
    x.destroy(inside);
    x.destroy(edge);
}

TEST(ChatDesktopX11, HugeVanishedAndOffScreenWindowsFailToCaptureWithAReason) {
    XClient x;
    auto desktop = platform::system_chat_desktop();
    const xcb_window_t huge = x.window(0, 0, 17000, 100, 0, {.net_name = "很大"});
    const xcb_window_t away = x.window(-500, -500, 100, 100, 0, {.net_name = "外面"});
    const xcb_window_t gone = x.window(0, 0, 100, 100, 0, {.net_name = "没了"});
    const auto gone_window = *desktop.windows->find_window("没了");
    x.destroy(gone);
    struct Case {
        DesktopWindow window;
        std::string message;
    };
    for (const Case& c :
         {Case{*desktop.windows->find_window("很大"), "窗口过大，无法截图：17000×100"},
          Case{*desktop.windows->find_window("外面"), "窗口不在屏幕范围内，无法截图"},
          Case{gone_window, "窗口已关闭，无法截图"}}) {
        try {
            desktop.capture->capture(c.window);
            ADD_FAILURE() << c.message;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
    // The connection is fine afterwards.
    EXPECT_TRUE(desktop.windows->find_window("很大"));
    x.destroy(huge);
    x.destroy(away);
}

TEST(ChatDesktopX11, TheClipboardIsServedToOtherProgramsUntilOneTakesIt) {
    XClient x;
    auto desktop = platform::system_chat_desktop();
    desktop.clipboard->set_text("QuenmoralAI：你好");
    EXPECT_EQ(x.clipboard("UTF8_STRING"), "QuenmoralAI：你好");
    EXPECT_EQ(x.clipboard("text/plain;charset=utf-8"), "QuenmoralAI：你好");
    const auto targets = x.clipboard("TARGETS");
    ASSERT_TRUE(targets);
    const xcb_atom_t utf8 = x.atom("UTF8_STRING");
    EXPECT_NE(std::string_view(*targets).find(
                  std::string_view(reinterpret_cast<const char*>(&utf8), sizeof utf8)),
              std::string_view::npos);
    EXPECT_EQ(x.clipboard("image/png"), std::nullopt);

    x.take_clipboard();
    desktop.clipboard->set_text("第二次");
    EXPECT_EQ(x.clipboard("UTF8_STRING"), "第二次");
}

}  // namespace
}  // namespace qm
