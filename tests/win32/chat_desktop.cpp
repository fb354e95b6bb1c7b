// The chat channels' desktop on a window the test makes: lookup with the owning process, the
// GDI capture, the clipboard, clicks and keys, and the UI Automation elements.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/chat_desktop.h"
#include "platform/utf8_path.h"
#include "support/win32_test_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

constexpr COLORREF FILL = RGB(200, 30, 60);
constexpr const char* TITLE = "文件传输助手 · 测试窗口";
constexpr const char* LABEL = "你好 hello & <world>";

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
    const auto paint = [window](HDC dc) {
        RECT client{};
        ::GetClientRect(window, &client);
        HBRUSH brush = ::CreateSolidBrush(FILL);
        ::FillRect(dc, &client, brush);
        ::DeleteObject(brush);
    };
    switch (message) {
        case WM_PAINT: {
            PAINTSTRUCT ps{};
            paint(::BeginPaint(window, &ps));
            ::EndPaint(window, &ps);
            return 0;
        }
        // What PrintWindow asks for.
        case WM_PRINTCLIENT:
            paint(reinterpret_cast<HDC>(w));
            return 0;
        case WM_ERASEBKGND:
            return 1;
        case WM_DESTROY:
            ::PostQuitMessage(0);
            return 0;
        default:
            return ::DefWindowProcW(window, message, w, l);
    }
}

// A top-level window with a label and an input field, served by a thread of its own (the
// capture and the input are messages the window's thread must answer).
class TestWindow {
  public:
    TestWindow() {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        ready_cv_.wait(lock, [&] { return ready_; });
    }
    ~TestWindow() {
        if (window_ != nullptr) {
            ::PostMessageW(window_, WM_CLOSE, 0, 0);
        }
        thread_.join();
    }

    HWND window() const { return window_; }
    HWND label() const { return label_; }
    HWND edit() const { return edit_; }

    std::wstring edit_text() const {
        wchar_t text[512] = {};
        ::SendMessageW(edit_, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(text));
        return text;
    }

    static RECT screen_rect(HWND window) {
        RECT r{};
        ::GetWindowRect(window, &r);
        return r;
    }

  private:
    void run() {
        const HINSTANCE instance = ::GetModuleHandleW(nullptr);
        WNDCLASSW type{};
        type.lpfnWndProc = &window_procedure;
        type.hInstance = instance;
        type.lpszClassName = L"QmChatDesktopTest";
        type.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
        ::RegisterClassW(&type);
        window_ = ::CreateWindowExW(0, type.lpszClassName, platform::utf8_to_path(TITLE).c_str(),
                                    WS_OVERLAPPEDWINDOW | WS_VISIBLE, 100, 80, 480, 360, nullptr,
                                    nullptr, instance, nullptr);
        label_ = ::CreateWindowExW(0, L"STATIC", platform::utf8_to_path(LABEL).c_str(),
                                   WS_CHILD | WS_VISIBLE, 20, 20, 300, 24, window_, nullptr,
                                   instance, nullptr);
        edit_ = ::CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                                  WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL, 20, 260, 400, 28, window_,
                                  nullptr, instance, nullptr);
        ::UpdateWindow(window_);
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        ready_cv_.notify_all();
        MSG message;
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
    }

    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable ready_cv_;
    bool ready_ = false;
    HWND window_ = nullptr;
    HWND label_ = nullptr;
    HWND edit_ = nullptr;
};

std::wstring clipboard_text() {
    std::wstring text;
    if (!::OpenClipboard(nullptr)) {
        return L"<clipboard busy>";
    }
    if (HANDLE data = ::GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* chars = static_cast<const wchar_t*>(::GlobalLock(data))) {
            text = chars;
            ::GlobalUnlock(data);
        }
    }
    ::CloseClipboard();
    return text;
}

class ChatDesktopTest : public testing::Test {
  protected:
    TestWindow window_;
    platform::ChatDesktop desktop_ = platform::system_chat_desktop();

    platform::DesktopWindow found() {
        const auto window = desktop_.windows->find_window(TITLE);
        if (!window) {
            throw std::runtime_error("test window not found");
        }
        return *window;
    }
};

TEST_F(ChatDesktopTest, FindsTheWindowByItsExactTitleWithItsProcess) {
    const platform::DesktopWindow window = found();
    EXPECT_EQ(window.id, reinterpret_cast<std::uintptr_t>(window_.window()));
    EXPECT_EQ(window.title, TITLE);
    EXPECT_EQ(window.pid, static_cast<long>(::GetCurrentProcessId()));
    EXPECT_TRUE(_stricmp(window.process_name.c_str(), "win32_chat_desktop.exe") == 0)
        << window.process_name;
    const RECT frame = TestWindow::screen_rect(window_.window());
    EXPECT_EQ(window.frame,
              (platform::ScreenRect{frame.left, frame.top, frame.right, frame.bottom}));

    // Exact titles only: a part of the title, or the title with more, is another window.
    EXPECT_FALSE(desktop_.windows->find_window("文件传输助手"));
    EXPECT_FALSE(desktop_.windows->find_window(std::string(TITLE) + " "));
}

TEST_F(ChatDesktopTest, CapturesTheWholeWindowAsItDrawsItself) {
    const platform::DesktopWindow window = found();
    const platform::RgbImage image = desktop_.capture->capture(window);
    ASSERT_EQ(image.width, window.frame.width());
    ASSERT_EQ(image.height, window.frame.height());
    ASSERT_EQ(image.pixels.size(), static_cast<std::size_t>(image.width * image.height * 3));
    // A point of the client area away from the children shows the fill, red first.
    POINT inside{240, 150};
    ::ClientToScreen(window_.window(), &inside);
    const std::size_t at = image.offset(inside.x - window.frame.left, inside.y - window.frame.top);
    EXPECT_EQ(image.pixels[at], GetRValue(FILL));
    EXPECT_EQ(image.pixels[at + 1], GetGValue(FILL));
    EXPECT_EQ(image.pixels[at + 2], GetBValue(FILL));
}

TEST_F(ChatDesktopTest, CaptureOfAClosedWindowFails) {
    platform::DesktopWindow window = found();
    HWND gone =
        ::CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    ::DestroyWindow(gone);
    window.id = reinterpret_cast<std::uintptr_t>(gone);
    EXPECT_THROW(desktop_.capture->capture(window), std::runtime_error);
}

TEST_F(ChatDesktopTest, ClipboardHoldsExactlyTheTextAndStaysFree) {
    for (const char* text :
         {"QuenmoralAI：完成 ✅", "a & b | c < d > e ^ f % g \"h\"\r\nnext line", ""}) {
        desktop_.clipboard->set_text(text);
        EXPECT_EQ(clipboard_text(), platform::utf8_to_path(text).native()) << text;
    }
    // Closed after every call: another program can open it at once.
    ASSERT_TRUE(::OpenClipboard(nullptr));
    ::CloseClipboard();
    EXPECT_THROW(desktop_.clipboard->set_text("\xff\xfe"), std::invalid_argument);
}

TEST_F(ChatDesktopTest, ClickAndPasteKeysReachTheInputField) {
    const platform::DesktopWindow window = found();
    desktop_.windows->bring_to_front(window);
    const RECT edit = TestWindow::screen_rect(window_.edit());
    desktop_.input->click({(edit.left + edit.right) / 2, (edit.top + edit.bottom) / 2});
    // The focus of another thread's window is asked of the system.
    const DWORD window_thread = ::GetWindowThreadProcessId(window_.window(), nullptr);
    ASSERT_TRUE(test::wait_until(
        [&] {
            GUITHREADINFO info{};
            info.cbSize = sizeof info;
            return ::GetGUIThreadInfo(window_thread, &info) && info.hwndFocus == window_.edit();
        },
        5s));
    const std::string reply = "QuenmoralAI：已完成 & done";
    desktop_.clipboard->set_text(reply);
    desktop_.input->press(platform::Key::control);
    desktop_.input->press(platform::Key::v);
    desktop_.input->release(platform::Key::v);
    desktop_.input->release(platform::Key::control);
    const std::wstring expected = platform::utf8_to_path(reply).native();
    EXPECT_TRUE(test::wait_until([&] { return window_.edit_text() == expected; }, 5s))
        << platform::path_to_utf8(window_.edit_text());
}

TEST_F(ChatDesktopTest, ClickOffTheScreenFails) {
    EXPECT_THROW(desktop_.input->click({-100000, -100000}), std::runtime_error);
}

TEST_F(ChatDesktopTest, AccessibleTextsAndTheInputFieldWithTheirPlaces) {
    const platform::DesktopWindow window = found();
    std::vector<platform::AccessibleText> texts;
    try {
        texts = desktop_.accessibility->text_elements(window);
    } catch (const std::runtime_error& error) {
        if (test::under_wine()) {
            GTEST_SKIP() << "Wine's UI Automation cannot serve this window: " << error.what();
        }
        throw;
    }
    if (texts.empty() && test::under_wine()) {
        GTEST_SKIP() << "Wine's UI Automation shows no Text elements of standard controls";
    }
    const RECT label = TestWindow::screen_rect(window_.label());
    const auto it =
        std::find_if(texts.begin(), texts.end(), [](const auto& t) { return t.text == LABEL; });
    ASSERT_NE(it, texts.end());
    EXPECT_EQ(it->bounds, (platform::ScreenRect{label.left, label.top, label.right, label.bottom}));

    const auto edit = desktop_.accessibility->edit_control(window);
    ASSERT_TRUE(edit);
    const RECT expected = TestWindow::screen_rect(window_.edit());
    EXPECT_EQ(*edit,
              (platform::ScreenRect{expected.left, expected.top, expected.right, expected.bottom}));
}

}  // namespace
}  // namespace qm
