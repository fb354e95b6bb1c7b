#include "platform/process.h"

#include <windows.h>

#include <mutex>
#include <stdexcept>

#include "platform/common/line_splitter.h"
#include "platform/utf8_path.h"
#include "platform/win32/spawn.h"
#include "platform/win32/win32_util.h"

namespace qm::platform {

struct ChildProcess::Impl {
    win32::UniqueHandle process;
    // Holds the program and everything it starts, so a stop ends the whole tree. Empty when the
    // system refused to put the program into a job of ours.
    win32::UniqueHandle job;
    win32::UniqueHandle read_end;
    DWORD pid = 0;
    common::LineSplitter lines;
    std::mutex mutex;  // terminate against the destructor's end of the tree

    bool exited() const { return ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0; }

    void end_tree() {
        // Part of the tree may live on after the program itself; the job reaches it too.
        if (job) {
            ::TerminateJobObject(job.get(), 1);
        } else {
            ::TerminateProcess(process.get(), 1);
        }
    }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
    if (!impl_) {
        return;
    }
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->exited()) {
            impl_->end_tree();
        }
    }
    wait();
}

std::unique_ptr<ChildProcess> ChildProcess::start(const LaunchSpec& spec) {
    const std::filesystem::path folder =
        spec.working_directory.empty() ? std::filesystem::current_path() : spec.working_directory;

    HANDLE read_handle = nullptr;
    HANDLE write_handle = nullptr;
    if (!::CreatePipe(&read_handle, &write_handle, nullptr, 0)) {
        throw std::runtime_error(win32::system_message(::GetLastError()));
    }
    win32::UniqueHandle read_end(read_handle);
    win32::UniqueHandle write_end(write_handle);
    // Only the child gets the write end (the spawn passes it alone), so reading ends when the
    // child's side closes.
    ::SetHandleInformation(write_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    const win32::UniqueHandle null = win32::open_null_device();

    // Suspended until it sits in the job, so nothing it starts can escape the job.
    win32::Started started = win32::spawn(spec, folder, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                                          {null.get(), write_end.get(), write_end.get()});
    write_end.reset();

    auto impl = std::make_unique<Impl>();
    impl->job.reset(::CreateJobObjectW(nullptr, nullptr));
    if (impl->job && !::AssignProcessToJobObject(impl->job.get(), started.process.get())) {
        impl->job.reset();
    }
    ::ResumeThread(started.thread.get());
    impl->process = std::move(started.process);
    impl->pid = started.pid;
    impl->read_end = std::move(read_end);
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

bool ChildProcess::read_line(std::string& line) {
    const HANDLE pipe = impl_->read_end.get();
    return impl_->lines.next(line, [pipe](char* data, std::size_t size) -> std::size_t {
        DWORD got = 0;
        // A broken pipe is the end: every holder of the write end has closed it.
        if (!::ReadFile(pipe, data, static_cast<DWORD>(size), &got, nullptr)) {
            return 0;
        }
        return got;
    });
}

int ChildProcess::wait() {
    ::WaitForSingleObject(impl_->process.get(), INFINITE);
    DWORD code = 1;
    ::GetExitCodeProcess(impl_->process.get(), &code);
    return static_cast<int>(code);
}

bool ChildProcess::running() {
    return !impl_->exited();
}

bool ChildProcess::terminate() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->exited()) {
        return false;
    }
    impl_->end_tree();
    return true;
}

long ChildProcess::pid() const {
    return static_cast<long>(impl_->pid);
}

Environment current_environment() {
    Environment env;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) {
        return env;
    }
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        const std::size_t eq = text.find(L'=');
        // "=C:=C:\work" and the like keep each drive's current folder; they are no variables.
        if (eq == std::wstring_view::npos || eq == 0) {
            continue;
        }
        env.emplace(win32::narrow(text.substr(0, eq)), win32::narrow(text.substr(eq + 1)));
    }
    ::FreeEnvironmentStringsW(block);
    return env;
}

std::optional<std::string> get_env(const std::string& name) {
    std::wstring value;
    if (name.empty() || !win32::read_environment(win32::widen(name).c_str(), value)) {
        return std::nullopt;
    }
    return win32::narrow(value);
}

namespace {

bool is_program_file(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program extensions of PATHEXT, in its order (the system's default when unset).
std::vector<std::wstring> program_extensions() {
    std::wstring text;
    if (!win32::read_environment(L"PATHEXT", text) || text.empty()) {
        text = L".COM;.EXE;.BAT;.CMD";
    }
    std::vector<std::wstring> extensions;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(L';', start), text.size());
        if (end > start && text[start] == L'.') {
            extensions.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return extensions;
}

// A name with an extension names one file; a bare name is tried with each program extension,
// never alone (a bare "codex" beside codex.cmd is a shell script Windows cannot run).
std::optional<std::filesystem::path> find_in(const std::filesystem::path& candidate,
                                             const std::vector<std::wstring>& extensions) {
    if (candidate.has_extension()) {
        return is_program_file(candidate) ? std::optional(candidate) : std::nullopt;
    }
    for (const std::wstring& extension : extensions) {
        std::filesystem::path with_extension = candidate;
        with_extension += extension;
        if (is_program_file(with_extension)) {
            return with_extension;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> find_executable(
    const std::string& name, const std::optional<std::string>& search_path) {
    if (name.empty()) {
        return std::nullopt;
    }
    const std::vector<std::wstring> extensions = program_extensions();
    const std::filesystem::path given = utf8_to_path(name);
    if (name.find_first_of("/\\:") != std::string::npos) {
        return find_in(given, extensions);
    }
    const std::wstring path =
        search_path ? win32::widen(*search_path) : win32::widen(get_env("PATH").value_or(""));
    // Entries part at semicolons outside quotes (a quoted entry may hold one); an empty entry
    // names no folder.
    std::wstring folder;
    bool quoted = false;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] == L'"') {
            quoted = !quoted;
            continue;
        }
        if (i < path.size() && (path[i] != L';' || quoted)) {
            folder += path[i];
            continue;
        }
        if (!folder.empty()) {
            if (auto found = find_in(std::filesystem::path(folder) / given, extensions)) {
                return found;
            }
        }
        folder.clear();
    }
    return std::nullopt;
}

}  // namespace qm::platform
