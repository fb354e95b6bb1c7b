// A tree of waiting processes: `spawn_tree <depth> [pid file]` prints "pid <its id>", starts a
// copy of itself with depth - 1 that shares its standard streams, writes its id into the pid
// file when given, and then waits until it is ended.
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <string>

int main() {
    int count = 0;
    wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    const int depth = count > 1 ? _wtoi(arguments[1]) : 0;
    const std::string line = "pid " + std::to_string(::GetCurrentProcessId()) + "\n";
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()),
                &written, nullptr);
    if (depth > 0) {
        wchar_t self[MAX_PATH * 4];
        ::GetModuleFileNameW(nullptr, self, MAX_PATH * 4);
        std::wstring command = L"\"" + std::wstring(self) + L"\" " + std::to_wstring(depth - 1);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!::CreateProcessW(self, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                              &startup, &info)) {
            return 2;
        }
        ::CloseHandle(info.hThread);
        ::CloseHandle(info.hProcess);
    }
    if (count > 2) {
        const HANDLE file = ::CreateFileW(arguments[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr);
        const std::string pid = std::to_string(::GetCurrentProcessId());
        ::WriteFile(file, pid.data(), static_cast<DWORD>(pid.size()), &written, nullptr);
        ::CloseHandle(file);
    }
    ::Sleep(INFINITE);
    return 0;
}
