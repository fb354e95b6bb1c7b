/*
 * Reads the /proc tree to list processes with their parent, start time, executable and command
 * line. It acts on each process by identity, meaning the pid together with the start time from its
 * stat file, not by the bare id. terminate_process and wait_for_exit use a pidfd where the system
 * offers one and check that identity again, so a process that took over a reused id is not taken
 * for the listed one. launch_detached double-forks, so the started program is not a child of ours;
 * it reports the program's pid or an exec error back over a close-on-exec pipe.
 */
#include "platform/process_table.h"

#include "platform/posix/fd.h"
#include "platform/posix/spawn_support.h"
#include "platform/utf8_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

namespace qm::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A file of /proc, whose size the system does not state in advance.
std::optional<std::string> read_small_file(const std::string& path) {
    posix::UniqueFd fd(
        posix::retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
    if (!fd) {
        return std::nullopt;
    }
    std::string content;
    char chunk[4096];
    for (;;) {
        const ssize_t n = posix::read_full(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            return std::nullopt;
        }
        content.append(chunk, static_cast<size_t>(n));
        // A chunk shorter than the buffer ends the loop, so the file is read in 4 KiB steps until
        // one comes back short.
        if (static_cast<size_t>(n) < sizeof chunk) {
            return content;
        }
    }
}

struct StatLine {
    char state = '?';
    long parent_pid = 0;
    // The kernel's starttime field for the process.
    std::uint64_t start_time = 0;
    std::string comm;
};

// /proc/<pid>/stat: "pid (comm) state ppid ... starttime ..."; comm may hold blanks and
// parentheses, so the fields are counted from the last ')'.
std::optional<StatLine> read_stat(long pid) {
    auto text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    if (!text) {
        return std::nullopt;
    }
    const size_t open = text->find('(');
    const size_t close = text->rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    StatLine line;
    line.comm = text->substr(open + 1, close - open - 1);
    std::vector<std::string> fields;
    size_t pos = close + 1;
    // Only the first 20 fields after the name are split, which reaches starttime at index 19. For
    // "1234 (my (prog)) S 1 ...", comm is "my (prog)" and fields[0] is "S".
    while (pos < text->size() && fields.size() < 20) {
        while (pos < text->size() && (*text)[pos] == ' ') {
            ++pos;
        }
        const size_t end = text->find(' ', pos);
        fields.push_back(text->substr(pos, end == std::string::npos ? end : end - pos));
        pos = end == std::string::npos ? text->size() : end;
    }
    // After the name: state (field 3), ppid (4), ..., starttime (22).
    if (fields.size() < 20 || fields[0].empty()) {
        return std::nullopt;
    }
    try {
        // fields[0] is the state, fields[1] the parent pid and fields[19] the start time; a
        // non-numeric field rejects the whole line.
        line.state = fields[0][0];
        line.parent_pid = std::stol(fields[1]);
        line.start_time = std::stoull(fields[19]);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return line;
}

// Z is a zombie, X and x are dead; all three count as gone.
bool has_exited(char state) {
    return state == 'Z' || state == 'X' || state == 'x';
}

std::string read_link(const std::string& path) {
    // readlink neither terminates its text nor reports truncation, so a result that fills the
    // whole buffer is retried with one twice the size.
    std::string target(PATH_MAX, '\0');
    for (;;) {
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) {
            return {};
        }
        if (static_cast<size_t>(n) < target.size()) {
            target.resize(static_cast<size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);
    }
}

// /proc cmdline ends each argument with NUL. The final NUL adds no empty element, but empty
// arguments in between are kept: "a\0\0b\0" gives "a", "" and "b".
std::vector<std::string> split_nul(const std::string& raw) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) {
            end = raw.size();
        }
        parts.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Returns nothing for an id that has gone or is a zombie. An unreadable exe link, as for another
// user's process, leaves executable empty, and the name falls back to comm.
std::optional<ProcessInfo> read_process(long pid, bool with_command_line) {
    auto stat = read_stat(pid);
    if (!stat || has_exited(stat->state)) {
        return std::nullopt;
    }
    ProcessInfo info;
    info.pid = pid;
    info.parent_pid = stat->parent_pid;
    info.start_time = stat->start_time;
    const std::string base = "/proc/" + std::to_string(pid);
    info.executable = read_link(base + "/exe");
    // A program whose file was replaced since it started (an update in place) is shown as
    // "<path> (deleted)"; it is still the program of that path.
    constexpr std::string_view deleted = " (deleted)";
    struct stat file {};
    // stat follows the link to the running image. A link count of 0 confirms that the file was
    // removed, rather than its name merely ending in " (deleted)".
    if (info.executable.ends_with(deleted) && ::stat((base + "/exe").c_str(), &file) == 0 &&
        file.st_nlink == 0) {
        info.executable.resize(info.executable.size() - deleted.size());
    }
    // The kernel's own name is cut at 15 bytes, so the executable's file name comes first.
    info.name = info.executable.empty() ? stat->comm
                                        : path_to_utf8(utf8_to_path(info.executable).filename());
    if (with_command_line) {
        if (auto raw = read_small_file(base + "/cmdline")) {
            info.command_line = split_nul(*raw);
        }
    }
    return info;
}

// The same process as listed: alive, and not a later process that reuses its id.
bool same_live_process(const ProcessInfo& process) {
    auto stat = read_stat(process.pid);
    if (!stat || has_exited(stat->state)) {
        return false;
    }
    // A start time of 0 means none was recorded, so only liveness is checked.
    return process.start_time == 0 || stat->start_time == process.start_time;
}

posix::UniqueFd open_pidfd(long pid) {
#ifdef SYS_pidfd_open
    // On failure the descriptor is empty and errno holds the reason; without the system call it is
    // ENOSYS, and callers fall back to kill.
    return posix::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
#else
    (void)pid;
    errno = ENOSYS;
    return posix::UniqueFd();
#endif
}

}  // namespace

std::vector<ProcessInfo> list_processes(bool with_command_line) {
    std::vector<ProcessInfo> processes;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) {
        return processes;
    }
    std::vector<long> pids;
    while (dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        // Only all-digit names in /proc are processes; "self", "meminfo" and the like are skipped.
        if (*name == '\0' || !std::all_of(name, name + std::strlen(name),
                                          [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        pids.push_back(std::strtol(name, nullptr, 10));
    }
    ::closedir(dir);
    // Sorting gives pid order; processes that exit between readdir and their read are left out.
    std::sort(pids.begin(), pids.end());
    for (long pid : pids) {
        if (auto info = read_process(pid, with_command_line)) {
            processes.push_back(std::move(*info));
        }
    }
    return processes;
}

TerminateResult terminate_process(const ProcessInfo& process) {
    if (process.pid <= 0) {
        return TerminateResult::gone;
    }
    // A pidfd pins the process, so the identity check below stays true up to the signal.
    const posix::UniqueFd fd = open_pidfd(process.pid);
    // ESRCH means no process holds that id. Other failures, such as ENOSYS, go on to the identity
    // check and a plain kill.
    if (!fd && errno == ESRCH) {
        return TerminateResult::gone;
    }
    if (!same_live_process(process)) {
        return TerminateResult::gone;
    }
    int result = 0;
    int error = 0;
#ifdef SYS_pidfd_send_signal
    if (fd) {
        // Signalling through the pidfd cannot reach a newer process that took the same id, as kill
        // could.
        result = static_cast<int>(::syscall(SYS_pidfd_send_signal, fd.get(), SIGKILL, nullptr, 0));
        error = errno;
    } else
#endif
    {
        result = ::kill(static_cast<pid_t>(process.pid), SIGKILL);
        error = errno;
    }
    if (result == 0) {
        return TerminateResult::terminated;
    }
    // EPERM means the process exists but may not be signalled by us; any other error is read as
    // already gone.
    return error == EPERM ? TerminateResult::access_denied : TerminateResult::gone;
}

bool process_running(const ProcessInfo& process) {
    return same_live_process(process);
}

// All processes share one deadline, so the whole call is bounded by timeout. It returns false if
// any listed process is still alive when time runs out.
bool wait_for_exit(const std::vector<ProcessInfo>& processes, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    bool all_exited = true;
    for (const auto& process : processes) {
        const posix::UniqueFd fd = open_pidfd(process.pid);
        if (fd && same_live_process(process)) {
            // Readable once the process has exited, whoever its parent is.
            const int ready = posix::retry_on_eintr([&] {
                // The remaining time is worked out again on each retry, so interruptions do not
                // lengthen the wait.
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                pollfd entry{fd.get(), POLLIN, 0};
                return ::poll(&entry, 1, static_cast<int>(std::max<long>(0, left.count())));
            });
            if (ready <= 0) {
                all_exited = false;
            }
            continue;
        }
        if (fd) {
            // The pidfd opened, but the identity differs, so the id now belongs to another
            // process.
            continue;  // already gone
        }
        // Without a pidfd, /proc is checked every 10 ms until the deadline.
        while (same_live_process(process)) {
            if (Clock::now() >= deadline) {
                all_exited = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    return all_exited;
}

long launch_detached(const LaunchSpec& spec) {
    // Absolute first: the program starts in another folder, where a relative path would
    // name something else.
    std::error_code absolute_error;
    std::filesystem::path full_path = std::filesystem::absolute(spec.executable, absolute_error);
    if (absolute_error) {
        // When absolute fails, the path is used as given.
        full_path = spec.executable;
    }
    const std::filesystem::path cwd =
        spec.working_directory.empty() ? full_path.parent_path() : spec.working_directory;
    if (!cwd.empty()) {
        posix::require_folder(cwd);
    }

    // Everything the children need is prepared here: after fork only async-signal-safe calls.
    posix::ExecArguments exec_arguments(spec.executable, spec.arguments, spec.environment);
    const std::string executable = full_path.native();
    const std::string folder = cwd.native();
    rlimit files{};
    // Upper bound for closing descriptors one by one when close_range fails: the soft file limit
    // capped at 2^20, or 65536 when it is unlimited or unknown.
    const int max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                           ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                           : 65536;

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::strerror(errno));
    }
    posix::UniqueFd read_end(fds[0]);
    posix::UniqueFd write_end(fds[1]);

    // The middle process starts the program and exits at once, so the program is
    // adopted by the system and never becomes a zombie of ours.
    struct Message {
        int kind;  // 1: the program's pid, 2: an error number
        int error;
        long pid;
    };
    const pid_t middle = ::fork();
    if (middle < 0) {
        throw std::runtime_error(posix::system_message(errno, spec.executable));
    }
    if (middle == 0) {
        int report = write_end.get();
        ::setsid();
        const pid_t program = ::fork();
        if (program != 0) {
            // The middle process reports the program's pid, or errno with kind 2 when fork
            // returned -1, then exits.
            Message m{program > 0 ? 1 : 2, program > 0 ? 0 : errno, program};
            (void)!::write(report, &m, sizeof m);
            ::_exit(program > 0 ? 0 : 1);
        }
        // The report descriptor moves to 3 or above, so the dup2 calls onto 0..2 below cannot
        // overwrite it; F_DUPFD_CLOEXEC keeps it close-on-exec.
        if (report < 3) {
            report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        // Ignored signals would stay ignored across exec, so every disposition is reset and the
        // mask is cleared.
        for (int sig = 1; sig < NSIG; ++sig) {
            ::sigaction(sig, &defaults, nullptr);
        }
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        // No handle of ours reaches the program; the report pipe closes itself on exec.
        if (report > 3) {
            // If close_range fails, for example when the system lacks it, each descriptor is
            // closed in turn.
            if (::syscall(SYS_close_range, 3U, static_cast<unsigned>(report - 1), 0U) != 0) {
                for (int fd = 3; fd < report; ++fd) {
                    ::close(fd);
                }
            }
        }
        if (::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0U, 0U) != 0) {
            for (int fd = report + 1; fd < max_fd; ++fd) {
                ::close(fd);
            }
        }
        // A failed chdir is reported like a failed exec, and the child exits with 127.
        if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
            Message m{2, errno, 0};
            (void)!::write(report, &m, sizeof m);
            ::_exit(127);
        }
        ::execve(executable.c_str(), exec_arguments.argv(), exec_arguments.envp());
        Message m{2, errno, 0};
        (void)!::write(report, &m, sizeof m);
        ::_exit(127);
    }

    // Our write end must close first, or the read loop below would never see end of file.
    write_end.reset();
    int status = 0;
    // The middle process exits right after its fork, so this reaps it at once.
    posix::retry_on_eintr([&] { return ::waitpid(middle, &status, 0); });
    // Reading ends when the program has run exec (the pipe closes on exec) or has failed.
    long program = 0;
    int error = 0;
    Message m{};
    // The last pid and the last error are kept; an error from the program after its pid means exec
    // failed.
    while (posix::read_full(read_end.get(), &m, sizeof m) == static_cast<ssize_t>(sizeof m)) {
        if (m.kind == 1) {
            program = m.pid;
        } else {
            error = m.error;
        }
    }
    read_end.reset();
    if (error != 0) {
        throw std::runtime_error(posix::system_message(error, spec.executable));
    }
    // Neither a pid nor an error, as when the middle process dies before writing, is reported as
    // ECHILD.
    if (program <= 0) {
        throw std::runtime_error(posix::system_message(ECHILD, spec.executable));
    }
    return program;
}

// Only ASCII letters are folded, and a trailing ".exe" is dropped on both sides, so "Code.EXE"
// matches "code". An empty name never matches, and ".exe" alone keeps its suffix.
bool process_name_matches(std::string_view name, std::string_view wanted) {
    auto fold = [](std::string_view text) {
        std::string folded(text);
        for (char& c : folded) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        // Programs here carry no ".exe"; the Windows names still match their builds.
        if (folded.size() > 4 && folded.compare(folded.size() - 4, 4, ".exe") == 0) {
            folded.resize(folded.size() - 4);
        }
        return folded;
    };
    return !name.empty() && fold(name) == fold(wanted);
}

std::string normalize_executable_path(std::string_view path) {
    if (path.empty()) {
        return {};
    }
    // Paths here are case-sensitive: only links and dot segments are resolved.
    std::error_code ec;
    const std::filesystem::path given = utf8_to_path(path);
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(given, ec);
    // weakly_canonical resolves the existing prefix through links and normalizes the rest. On
    // error the path is only normalized lexically, so "/opt/a/../b" becomes "/opt/b".
    return path_to_utf8(ec ? given.lexically_normal() : canonical);
}

}  // namespace qm::platform
