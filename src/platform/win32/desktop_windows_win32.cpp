#include <windows.h>

#include <stdexcept>

#include "platform/utf8_path.h"
#include "platform/win32/chat_desktop_win32.h"
#include "platform/win32/win32_util.h"

namespace qm::platform::win32 {
namespace {

std::wstring window_title(HWND window) {
    const int length = ::GetWindowTextLengthW(window);
    if (length <= 0) {
        return {};
    }
    std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
    const int got = ::GetWindowTextW(window, title.data(), length + 1);
    title.resize(static_cast<std::size_t>(std::max(got, 0)));
    return title;
}

struct Search {
    std::wstring title;
    HWND found = nullptr;
};

BOOL CALLBACK match_title(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<Search*>(context);
    // Hidden windows (a program's helper windows often carry its title too) are no chat
    // window the user sees.
    if (::IsWindowVisible(window) && window_title(window) == search->title) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

// The executable file name of the process that owns the window; "" when it cannot be read.
std::string owner_name(DWORD pid) {
    const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) {
        return {};
    }
    const std::string path = process_image_path(process.get());
    return path.empty() ? std::string() : path_to_utf8(utf8_to_path(path).filename());
}

HWND handle_of(const DesktopWindow& window) {
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(window.id));
}

}  // namespace

std::optional<DesktopWindow> Win32Windows::find_window(std::string_view title) {
    Search search{widen(title)};
    // EnumWindows stops with an error when the callback stops it; only `found` tells.
    ::EnumWindows(&match_title, reinterpret_cast<LPARAM>(&search));
    if (search.found == nullptr) {
        return std::nullopt;
    }
    DesktopWindow window;
    window.id = static_cast<WindowId>(reinterpret_cast<std::uintptr_t>(search.found));
    window.title = std::string(title);
    DWORD pid = 0;
    if (::GetWindowThreadProcessId(search.found, &pid) != 0 && pid != 0) {
        window.pid = static_cast<long>(pid);
        window.process_name = owner_name(pid);
    }
    RECT frame{};
    if (::GetWindowRect(search.found, &frame)) {
        window.frame = ScreenRect{frame.left, frame.top, frame.right, frame.bottom};
    }
    return window;
}

void Win32Windows::bring_to_front(const DesktopWindow& window) {
    const HWND handle = handle_of(window);
    if (!::IsWindow(handle)) {
        throw std::runtime_error("窗口已关闭");
    }
    if (::IsIconic(handle)) {
        ::ShowWindow(handle, SW_RESTORE);
    }
    // The system gives the foreground only to the thread that has the input; joining the
    // input of the current foreground thread for the call lets a background program take it.
    const HWND foreground = ::GetForegroundWindow();
    const DWORD own_thread = ::GetCurrentThreadId();
    const DWORD foreground_thread =
        foreground != nullptr ? ::GetWindowThreadProcessId(foreground, nullptr) : 0;
    const bool attached = foreground_thread != 0 && foreground_thread != own_thread &&
                          ::AttachThreadInput(own_thread, foreground_thread, TRUE);
    ::BringWindowToTop(handle);
    const bool raised = ::SetForegroundWindow(handle);
    if (attached) {
        ::AttachThreadInput(own_thread, foreground_thread, FALSE);
    }
    if (!raised && ::GetForegroundWindow() != handle) {
        throw std::runtime_error("窗口无法置于前台：" + window.title);
    }
}

}  // namespace qm::platform::win32
