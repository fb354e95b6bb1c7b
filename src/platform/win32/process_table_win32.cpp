#include "platform/process_table.h"

#include <windows.h>

#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "platform/utf8_path.h"
#include "platform/win32/spawn.h"
#include "platform/win32/win32_util.h"

namespace qm::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD QUERY = PROCESS_QUERY_LIMITED_INFORMATION;

// ProcessCommandLineInformation: a process's command line without reading its memory.
constexpr int COMMAND_LINE_CLASS = 60;

struct CountedText {
    USHORT length;
    USHORT maximum_length;
    PWSTR buffer;
};

using QueryInformation = LONG(WINAPI*)(HANDLE, int, PVOID, ULONG, PULONG);

QueryInformation query_information() {
    static const QueryInformation function =
        reinterpret_cast<QueryInformation>(reinterpret_cast<void*>(
            ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
    return function;
}

// The process of that id, with `access` (and the right to ask its start time); null when it
// has gone or denies us.
win32::UniqueHandle open_process(long pid, DWORD access) {
    if (pid <= 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    return win32::UniqueHandle(::OpenProcess(access | QUERY, FALSE, static_cast<DWORD>(pid)));
}

std::uint64_t start_time_of(HANDLE process) {
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return 0;
    }
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

bool has_exited(HANDLE process) {
    // Without the right to wait, the exit code tells (a program may exit with 259 itself,
    // which only makes it look alive a little longer).
    const DWORD state = ::WaitForSingleObject(process, 0);
    if (state == WAIT_OBJECT_0) {
        return true;
    }
    if (state == WAIT_TIMEOUT) {
        return false;
    }
    DWORD code = 0;
    return ::GetExitCodeProcess(process, &code) && code != STILL_ACTIVE;
}

// Asked of the system (Windows 8.1 and later).
std::optional<std::wstring> queried_command_line(HANDLE process) {
    const QueryInformation query = query_information();
    ULONG size = 0;
    if (query == nullptr || query(process, COMMAND_LINE_CLASS, nullptr, 0, &size) >= 0 ||
        size < sizeof(CountedText)) {
        return std::nullopt;
    }
    // Aligned for the counted text at its start.
    std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    if (query(process, COMMAND_LINE_CLASS, buffer.data(), size, &size) < 0) {
        return std::nullopt;
    }
    const auto* text = reinterpret_cast<const CountedText*>(buffer.data());
    return std::wstring(text->buffer, text->length / sizeof(wchar_t));
}

// Read from the process's own parameters, where systems without the query keep it: the
// environment block's pointer to the parameters, and the counted text in them.
std::optional<std::wstring> read_command_line(long pid) {
    struct BasicInformation {
        LONG exit_status;
        PVOID environment_block;
        ULONG_PTR affinity;
        LONG priority;
        ULONG_PTR pid;
        ULONG_PTR parent_pid;
    };
    constexpr std::size_t PARAMETERS_OFFSET = 0x20;    // in the process environment block
    constexpr std::size_t COMMAND_LINE_OFFSET = 0x70;  // in the process parameters
    const QueryInformation query = query_information();
    const win32::UniqueHandle process(
        ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, static_cast<DWORD>(pid)));
    BasicInformation basic{};
    if (query == nullptr || !process ||
        query(process.get(), 0, &basic, sizeof basic, nullptr) < 0 ||
        basic.environment_block == nullptr) {
        return std::nullopt;
    }
    const auto read = [&](const void* address, void* into, std::size_t size) {
        SIZE_T got = 0;
        return ::ReadProcessMemory(process.get(), address, into, size, &got) && got == size;
    };
    const char* parameters = nullptr;
    CountedText text{};
    if (!read(static_cast<const char*>(basic.environment_block) + PARAMETERS_OFFSET, &parameters,
              sizeof parameters) ||
        parameters == nullptr || !read(parameters + COMMAND_LINE_OFFSET, &text, sizeof text)) {
        return std::nullopt;
    }
    std::wstring line(text.length / sizeof(wchar_t), L'\0');
    if (!line.empty() && !read(text.buffer, line.data(), text.length)) {
        return std::nullopt;
    }
    return line;
}

std::vector<std::string> command_line_of(HANDLE process, long pid) {
    std::optional<std::wstring> found = queried_command_line(process);
    if (!found) {
        found = read_command_line(pid);
    }
    if (!found || found->empty()) {
        return {};
    }
    const std::wstring& line = *found;
    int count = 0;
    wchar_t** arguments = ::CommandLineToArgvW(line.c_str(), &count);
    std::vector<std::string> parts;
    for (int i = 0; arguments != nullptr && i < count; ++i) {
        parts.push_back(win32::narrow(arguments[i]));
    }
    ::LocalFree(arguments);
    return parts;
}

// The listed process itself: alive, and not a later process that got its id. The handle pins
// the id while it is open.
win32::UniqueHandle open_same_process(const ProcessInfo& process, DWORD access) {
    win32::UniqueHandle handle = open_process(process.pid, access);
    if (!handle) {
        return handle;
    }
    if (has_exited(handle.get()) ||
        (process.start_time != 0 && start_time_of(handle.get()) != process.start_time)) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return {};
    }
    return handle;
}

// Whether the id still names a process with that start time, for processes that deny us a
// handle to wait on.
bool listed(const ProcessInfo& process) {
    for (const ProcessInfo& live : list_processes(false)) {
        if (live.pid == process.pid && (process.start_time == 0 || live.start_time == 0 ||
                                        live.start_time == process.start_time)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<ProcessInfo> list_processes(bool with_command_line) {
    std::vector<ProcessInfo> processes;
    const win32::UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return processes;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
         more = ::Process32NextW(snapshot.get(), &entry)) {
        ProcessInfo info;
        info.pid = static_cast<long>(entry.th32ProcessID);
        info.parent_pid = static_cast<long>(entry.th32ParentProcessID);
        info.name = win32::narrow(entry.szExeFile);
        win32::UniqueHandle process = open_process(info.pid, SYNCHRONIZE);
        if (!process) {
            process = open_process(info.pid, 0);
        }
        if (!process) {
            // Gone since the snapshot; a process that only denies us stays, with what the
            // snapshot knows.
            if (::GetLastError() == ERROR_INVALID_PARAMETER && info.pid != 0) {
                continue;
            }
            processes.push_back(std::move(info));
            continue;
        }
        if (has_exited(process.get())) {
            continue;
        }
        info.start_time = start_time_of(process.get());
        info.executable = win32::process_image_path(process.get());
        if (with_command_line) {
            info.command_line = command_line_of(process.get(), info.pid);
        }
        processes.push_back(std::move(info));
    }
    return processes;
}

TerminateResult terminate_process(const ProcessInfo& process) {
    const win32::UniqueHandle handle = open_same_process(process, PROCESS_TERMINATE);
    if (!handle) {
        return ::GetLastError() == ERROR_ACCESS_DENIED ? TerminateResult::access_denied
                                                       : TerminateResult::gone;
    }
    if (::TerminateProcess(handle.get(), 1)) {
        return TerminateResult::terminated;
    }
    // A process on its way out refuses too; only a live one really denies us.
    if (::GetLastError() == ERROR_ACCESS_DENIED && !has_exited(handle.get())) {
        return TerminateResult::access_denied;
    }
    return TerminateResult::gone;
}

bool process_running(const ProcessInfo& process) {
    if (open_same_process(process, 0)) {
        return true;
    }
    return ::GetLastError() == ERROR_ACCESS_DENIED && listed(process);
}

bool wait_for_exit(const std::vector<ProcessInfo>& processes, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    bool all_exited = true;
    for (const auto& process : processes) {
        const win32::UniqueHandle handle = open_same_process(process, SYNCHRONIZE);
        if (handle) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (::WaitForSingleObject(handle.get(), static_cast<DWORD>(std::max<long long>(
                                                        0, left.count()))) != WAIT_OBJECT_0) {
                all_exited = false;
            }
            continue;
        }
        if (::GetLastError() != ERROR_ACCESS_DENIED) {
            continue;  // already gone
        }
        while (listed(process)) {
            if (Clock::now() >= deadline) {
                all_exited = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    return all_exited;
}

long launch_detached(const LaunchSpec& spec) {
    std::error_code ec;
    std::filesystem::path full_path = std::filesystem::absolute(spec.executable, ec);
    if (ec) {
        full_path = spec.executable;
    }
    const std::filesystem::path folder =
        spec.working_directory.empty() ? full_path.parent_path() : spec.working_directory;
    const win32::UniqueHandle null = win32::open_null_device();
    // Its own console group, no console of ours, out of any job of ours (where the job allows
    // it), so it lives on when we end.
    const win32::Started started = win32::spawn(
        spec, folder, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB,
        {null.get(), null.get(), null.get()});
    return static_cast<long>(started.pid);
}

bool process_name_matches(std::string_view name, std::string_view wanted) {
    return !name.empty() && win32::equal_ignoring_case(win32::widen(name), win32::widen(wanted));
}

std::string normalize_executable_path(std::string_view path) {
    // Windows compares paths ignoring case and takes "/" for "\".
    std::wstring wide = win32::widen(path);
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    if (!wide.empty()) {
        ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, wide.data(),
                        static_cast<int>(wide.size()), wide.data(), static_cast<int>(wide.size()),
                        nullptr, nullptr, 0);
    }
    return win32::narrow(wide);
}

}  // namespace qm::platform
