#include "platform/process.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/common/line_splitter.h"
#include "platform/utf8_path.h"
#include "platform/win32/spawn.h"
#include "platform/win32/win32_util.h"

namespace qm::platform {

namespace {

struct Pipe {
    win32::UniqueHandle read_end;
    win32::UniqueHandle write_end;  // inheritable; spawn passes it to the child alone
};

Pipe open_pipe() {
    HANDLE read_handle = nullptr;
    HANDLE write_handle = nullptr;
    if (!::CreatePipe(&read_handle, &write_handle, nullptr, 0)) {
        throw std::runtime_error(win32::system_message(::GetLastError()));
    }
    Pipe pipe{win32::UniqueHandle(read_handle), win32::UniqueHandle(write_handle)};
    ::SetHandleInformation(pipe.write_end.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    return pipe;
}

struct JobbedChild {
    win32::UniqueHandle process;
    // Holds the program and everything it starts, so a stop ends the whole tree. Empty when the
    // system refused to put the program into a job of ours.
    win32::UniqueHandle job;
    DWORD pid = 0;

    void end_tree() const {
        // Part of the tree may live on after the program itself; the job reaches it too.
        if (job) {
            ::TerminateJobObject(job.get(), 1);
        } else {
            ::TerminateProcess(process.get(), 1);
        }
    }
};

// The launch's program with standard input from NUL and `output`/`error` as its other streams,
// started suspended and resumed only once it sits in the job, so nothing it starts can escape.
JobbedChild start_in_job(const LaunchSpec& spec, HANDLE output, HANDLE error) {
    const std::filesystem::path folder =
        spec.working_directory.empty() ? std::filesystem::current_path() : spec.working_directory;
    const win32::UniqueHandle null = win32::open_null_device();
    win32::Started started = win32::spawn(spec, folder, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                                          {null.get(), output, error});
    JobbedChild child;
    child.job.reset(::CreateJobObjectW(nullptr, nullptr));
    if (child.job && !::AssignProcessToJobObject(child.job.get(), started.process.get())) {
        child.job.reset();
    }
    ::ResumeThread(started.thread.get());
    child.process = std::move(started.process);
    child.pid = started.pid;
    return child;
}

int exit_code_of(HANDLE process) {
    DWORD code = 1;
    ::GetExitCodeProcess(process, &code);
    return static_cast<int>(code);
}

// Reads one pipe to its end on a thread of its own (anonymous pipes cannot be waited on), keeping
// at most `limit` bytes. A read that a process outside the job keeps open is cancelled.
class PipeDrain {
  public:
    PipeDrain(win32::UniqueHandle pipe, std::size_t limit)
        : pipe_(std::move(pipe)), limit_(limit), thread_([this] { run(); }) {}
    ~PipeDrain() { finish(); }
    PipeDrain(const PipeDrain&) = delete;
    PipeDrain& operator=(const PipeDrain&) = delete;

    // Cancels a read still blocked; then waits for the thread.
    void cancel() {
        std::unique_lock lock(mutex_);
        while (!done_ && thread_id_ != 0) {
            win32::UniqueHandle thread(::OpenThread(THREAD_TERMINATE, FALSE, thread_id_));
            if (thread) {
                ::CancelSynchronousIo(thread.get());
            }
            if (cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return done_; })) {
                break;
            }
        }
    }

    bool wait_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        return cv_.wait_until(lock, deadline, [&] { return done_; });
    }

    void finish() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    std::string text;
    bool cut = false;

  private:
    void run() {
        {
            std::lock_guard lock(mutex_);
            thread_id_ = ::GetCurrentThreadId();
        }
        char chunk[65536];
        DWORD got = 0;
        while (::ReadFile(pipe_.get(), chunk, sizeof chunk, &got, nullptr) && got > 0) {
            const std::size_t room = limit_ - std::min(limit_, text.size());
            text.append(chunk, std::min<std::size_t>(room, got));
            cut = cut || got > room;
        }
        std::lock_guard lock(mutex_);
        done_ = true;
        cv_.notify_all();
    }

    win32::UniqueHandle pipe_;
    std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable cv_;
    DWORD thread_id_ = 0;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

struct ChildProcess::Impl {
    JobbedChild child;
    win32::UniqueHandle read_end;
    common::LineSplitter lines;
    std::mutex mutex;  // terminate against the destructor's end of the tree

    bool exited() const { return ::WaitForSingleObject(child.process.get(), 0) == WAIT_OBJECT_0; }
    void end_tree() const { child.end_tree(); }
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

CapturedRun run_captured(const LaunchSpec& spec, std::chrono::milliseconds timeout,
                         std::size_t output_limit) {
    Pipe out = open_pipe();
    Pipe err = open_pipe();
    const JobbedChild child = start_in_job(spec, out.write_end.get(), err.write_end.get());
    out.write_end.reset();
    err.write_end.reset();

    CapturedRun run;
    {
        PipeDrain output(std::move(out.read_end), output_limit);
        PipeDrain error(std::move(err.read_end), output_limit);
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const DWORD wait_ms = static_cast<DWORD>(
            std::clamp<long long>(timeout.count(), 0, static_cast<long long>(INFINITE) - 1));
        if (::WaitForSingleObject(child.process.get(), wait_ms) != WAIT_OBJECT_0) {
            run.timed_out = true;
            child.end_tree();
            ::WaitForSingleObject(child.process.get(), INFINITE);
        }
        // A process outside the job (one that broke away) may keep a pipe open: past the
        // deadline the reading ends.
        for (PipeDrain* drain : {&output, &error}) {
            if (!drain->wait_until(std::max(deadline, std::chrono::steady_clock::now()))) {
                drain->cancel();
            }
            drain->finish();
        }
        run.standard_output = std::move(output.text);
        run.standard_error = std::move(error.text);
        run.output_cut = output.cut || error.cut;
    }
    run.exit_code = exit_code_of(child.process.get());
    return run;
}

std::unique_ptr<ChildProcess> ChildProcess::start(const LaunchSpec& spec) {
    Pipe pipe = open_pipe();
    // Output and error share the pipe; reading ends when every holder of the write end closed it.
    JobbedChild child = start_in_job(spec, pipe.write_end.get(), pipe.write_end.get());
    pipe.write_end.reset();

    auto impl = std::make_unique<Impl>();
    impl->child = std::move(child);
    impl->read_end = std::move(pipe.read_end);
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
    ::WaitForSingleObject(impl_->child.process.get(), INFINITE);
    return exit_code_of(impl_->child.process.get());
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
    return static_cast<long>(impl_->child.pid);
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
