/*
 * Starts programs with posix_spawn, each in a process group of its own, and follows them
 * afterwards. ChildProcess::start merges standard output and error into one pipe, which read_line
 * splits into lines. run_captured keeps the two streams apart and reads both up to a size limit
 * and a deadline before reaping the child. A per-child mutex orders reaping in wait against the
 * signals sent by terminate and the destructor, so an id is signalled only while it still belongs
 * to the child. The file also copies the environment and searches PATH for programs.
 */
#include "platform/process.h"

#include "platform/posix/fd.h"
#include "platform/posix/spawn_support.h"
#include "platform/utf8_path.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace qm::platform {
namespace {

// Pairs each init with its destroy, so the spawn objects are released on every exit, including
// when spawning throws; SpawnAttributes does the same.
class FileActions {
  public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
  public:
    SpawnAttributes() { posix_spawnattr_init(&attr_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attr_); }
    posix_spawnattr_t* get() { return &attr_; }

  private:
    posix_spawnattr_t attr_;
};

// Builds a shell-style code: the exit status itself, 128 plus the signal number when a signal
// ended the child (SIGKILL, 9, gives 137), else 1.
int exit_code_of(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return 1;
}

}  // namespace

struct ChildProcess::Impl {
    pid_t pid = -1;
    posix::UniqueFd read_fd;

    // Guards reaping against termination, so a recycled process id is never signalled.
    std::mutex mutex;
    bool reaped = false;
    int exit_code = 0;

    // position marks the first byte not yet returned as a line. fill drops the consumed prefix
    // before appending, so the buffer stays bounded by the unread bytes plus one chunk.
    std::string buffer;
    size_t position = 0;
    bool skip_line_feed = false;  // the previous line ended with CR; a following LF belongs to it
    bool at_end = false;

    // Returns false at end of file or on a read error and leaves the buffer untouched.
    bool fill() {
        char chunk[65536];
        const ssize_t n =
            posix::retry_on_eintr([&] { return ::read(read_fd.get(), chunk, sizeof chunk); });
        if (n <= 0) {
            return false;
        }
        buffer.erase(0, position);
        position = 0;
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }

    // WNOWAIT leaves the child a zombie, so its id stays reserved. A failed waitid counts as
    // exited, so an id that cannot be confirmed is not signalled.
    bool exited_unreaped() {
        siginfo_t info{};
        info.si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            return true;
        }
        return info.si_pid != 0;
    }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ChildProcess::~ChildProcess() {
    if (!impl_) {
        return;
    }
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->reaped) {
            ::kill(-impl_->pid, SIGKILL);
            ::kill(impl_->pid, SIGKILL);
        }
    }
    wait();
}

namespace {

// Starts the program in a process group of its own with the null device as standard input
// and the given descriptors as standard output and error; closes nothing of the caller's.
pid_t spawn_in_own_group(const LaunchSpec& spec, int output_fd, int error_fd) {
    const std::filesystem::path cwd =
        spec.working_directory.empty() ? std::filesystem::path(".") : spec.working_directory;
    posix::require_folder(cwd);

    FileActions actions;
    // File actions run in order in the child; reading from the null device keeps the child off the
    // parent's standard input.
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), output_fd, 1);
    posix_spawn_file_actions_adddup2(actions.get(), error_fd, 2);
    posix_spawn_file_actions_addchdir_np(actions.get(), cwd.c_str());

    // Own process group, so a stop reaches a launcher and the program it runs;
    // default signal handling, whatever the parent ignores or blocks.
    SpawnAttributes attributes;
    sigset_t empty_mask;
    sigemptyset(&empty_mask);
    sigset_t defaults;
    // SIGKILL and SIGSTOP are left out because their handling cannot be changed; every other
    // signal gets its default action in the child.
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setflags(
        attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group id 0 makes the child lead a new group whose id equals its pid, which is what
    // kill(-pid) reaches.
    posix_spawnattr_setpgroup(attributes.get(), 0);
    posix_spawnattr_setsigmask(attributes.get(), &empty_mask);
    posix_spawnattr_setsigdefault(attributes.get(), &defaults);

    // The child changes folder before exec: a relative program path (from a relative search
    // path entry) must still name the program found from here, not one in the child's folder.
    std::error_code ec;
    const std::filesystem::path program = spec.executable.is_relative()
                                              ? std::filesystem::absolute(spec.executable, ec)
                                              : spec.executable;
    posix::ExecArguments exec_arguments(program, spec.arguments, spec.environment);

    pid_t pid = -1;
    const int error = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(),
                                    exec_arguments.argv(), exec_arguments.envp());
    if (error != 0) {
        throw std::runtime_error(posix::system_message(error, spec.executable));
    }
    return pid;
}

// A pipe whose ends close themselves.
struct Pipe {
    posix::UniqueFd read_end;
    posix::UniqueFd write_end;
};

Pipe open_pipe() {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the program. The dup2 copies onto 1 and 2 lack the
    // flag, so only those copies reach it.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::strerror(errno));
    }
    return Pipe{posix::UniqueFd(fds[0]), posix::UniqueFd(fds[1])};
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const LaunchSpec& spec) {
    Pipe output = open_pipe();
    const pid_t pid = spawn_in_own_group(spec, output.write_end.get(), output.write_end.get());
    // Only the child may hold the write end, so reading ends when the child's side closes.
    output.write_end.reset();

    auto impl = std::make_unique<Impl>();
    impl->pid = pid;
    impl->read_fd = std::move(output.read_end);
    return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

CapturedRun run_captured(const LaunchSpec& spec, std::chrono::milliseconds timeout,
                         std::size_t output_limit) {
    Pipe out = open_pipe();
    Pipe err = open_pipe();
    const pid_t pid = spawn_in_own_group(spec, out.write_end.get(), err.write_end.get());
    out.write_end.reset();
    err.write_end.reset();

    CapturedRun run;
    struct Stream {
        posix::UniqueFd fd;
        std::string* text;
    } streams[2] = {{std::move(out.read_end), &run.standard_output},
                    {std::move(err.read_end), &run.standard_error}};
    // The deadline covers the whole run, not each read.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char chunk[65536];
    // Read both pipes until every holder closed them; a grandchild that outlives the kill
    // may keep a pipe open, so the time-out also ends the reading.
    while (streams[0].fd || streams[1].fd) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // After a time-out, the kill ends reading, and the waitpid below reaps the killed
            // child.
            run.timed_out = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd polls[2];
        Stream* polled[2];
        nfds_t count = 0;
        for (Stream& s : streams) {
            if (s.fd) {
                polled[count] = &s;
                polls[count++] = pollfd{s.fd.get(), POLLIN, 0};
            }
        }
        const int ready =
            ::poll(polls, count, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) {
            break;
        }
        for (nfds_t i = 0; i < count; ++i) {
            // revents also reports a hang-up, so a closed pipe gets a read that returns 0 and
            // drops that stream.
            if (polls[i].revents == 0) {
                continue;
            }
            Stream& s = *polled[i];
            const ssize_t n =
                posix::retry_on_eintr([&] { return ::read(s.fd.get(), chunk, sizeof chunk); });
            if (n > 0) {
                // room is what the limit still allows. Surplus bytes are still read and dropped,
                // so the child is not left blocked on a full pipe. With a limit of 100, 90 bytes
                // held and 30 read, 10 are kept and output_cut is set.
                const std::size_t room = output_limit - std::min(output_limit, s.text->size());
                s.text->append(chunk, std::min(room, static_cast<std::size_t>(n)));
                run.output_cut = run.output_cut || static_cast<std::size_t>(n) > room;
            } else {
                s.fd.reset();
            }
        }
    }
    int status = 0;
    const pid_t r = posix::retry_on_eintr([&] { return ::waitpid(pid, &status, 0); });
    // A failed waitpid reports exit code 1.
    run.exit_code = r == pid ? exit_code_of(status) : 1;
    return run;
}

// Accepts LF, CR and CR LF as line ends. A last line without a terminator is still returned, and
// false means no data is left.
bool ChildProcess::read_line(std::string& line) {
    Impl& s = *impl_;
    line.clear();
    size_t scan = s.position;  // bytes before this offset hold no terminator
    for (;;) {
        if (s.skip_line_feed && s.position < s.buffer.size()) {
            s.skip_line_feed = false;
            if (s.buffer[s.position] == '\n') {
                ++s.position;
            }
            scan = s.position;
        }
        const size_t end = s.buffer.find_first_of("\r\n", std::max(scan, s.position));
        if (end != std::string::npos) {
            line.assign(s.buffer, s.position, end - s.position);
            // The LF of a CR LF pair may arrive only with the next chunk, so skip_line_feed
            // carries that decision across fills.
            s.skip_line_feed = s.buffer[end] == '\r';
            s.position = end + 1;
            return true;
        }
        const size_t consumed = s.position;
        // fill erases the consumed prefix, so the old unread length is where the new bytes start.
        // With 10 bytes held and position 4, scan becomes 6 after the erase.
        scan = s.buffer.size() - consumed;
        // at_end makes later calls return at once instead of reading the closed pipe again.
        if (s.at_end || !s.fill()) {
            s.at_end = true;
            if (s.position < s.buffer.size()) {
                line.assign(s.buffer, s.position);
                s.position = s.buffer.size();
                return true;
            }
            return false;
        }
    }
}

int ChildProcess::wait() {
    Impl& s = *impl_;
    {
        std::lock_guard lock(s.mutex);
        if (s.reaped) {
            return s.exit_code;
        }
    }
    // Wait without reaping, then reap under the lock so terminate never signals a reused id.
    siginfo_t info{};
    // Waiting happens outside the lock, so running and terminate are not blocked for the child's
    // whole life.
    posix::retry_on_eintr(
        [&] { return ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT); });
    std::lock_guard lock(s.mutex);
    // Another thread may have reaped the child between the two locked sections, so the flag is
    // checked again.
    if (!s.reaped) {
        int status = 0;
        const pid_t r = posix::retry_on_eintr([&] { return ::waitpid(s.pid, &status, 0); });
        s.exit_code = r == s.pid ? exit_code_of(status) : 1;
        s.reaped = true;
    }
    return s.exit_code;
}

bool ChildProcess::running() {
    std::lock_guard lock(impl_->mutex);
    return !impl_->reaped && !impl_->exited_unreaped();
}

// False when the child has already exited. True means only that SIGKILL was sent; wait still has
// to reap the child.
bool ChildProcess::terminate() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->reaped || impl_->exited_unreaped()) {
        return false;
    }
    ::kill(-impl_->pid, SIGKILL);
    ::kill(impl_->pid, SIGKILL);
    return true;
}

long ChildProcess::pid() const {
    return impl_->pid;
}

Environment current_environment() {
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        // Entries without '=' or with an empty name are skipped. The value is everything after the
        // first '=', so "A=b=c" gives A with the value "b=c".
        if (eq == nullptr || eq == *e) {
            continue;
        }
        env.emplace(std::string(static_cast<const char*>(*e), eq), std::string(eq + 1));
    }
    return env;
}

std::optional<std::string> get_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

namespace {
// Only a regular file the caller may execute qualifies; a directory with execute permission does
// not.
bool is_executable_file(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

std::optional<std::filesystem::path> find_executable(
    const std::string& name, const std::optional<std::string>& search_path) {
    if (name.empty()) {
        return std::nullopt;
    }
    // A name with a slash is used as given, relative to the current folder, and the search path is
    // ignored.
    if (name.find('/') != std::string::npos) {
        std::filesystem::path given = utf8_to_path(name);
        if (is_executable_file(given)) {
            return given;
        }
        return std::nullopt;
    }
    // search_path, when given, replaces PATH; an unset PATH becomes one empty entry.
    const std::string path = search_path ? *search_path : get_env("PATH").value_or("");
    size_t start = 0;
    for (;;) {
        const size_t colon = path.find(':', start);
        const std::string_view folder = std::string_view(path).substr(
            start, colon == std::string::npos ? std::string::npos : colon - start);
        // An empty entry, as in "a::b" or a leading or trailing colon, stands for the current
        // folder, so "/usr/bin:" also tries ./name.
        std::filesystem::path candidate =
            utf8_to_path(folder.empty() ? std::string_view(".") : folder) / utf8_to_path(name);
        if (is_executable_file(candidate)) {
            return candidate;
        }
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    return std::nullopt;
}

}  // namespace qm::platform
