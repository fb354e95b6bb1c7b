#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

using Environment = std::map<std::string, std::string>;

// What to start: never through a shell, the arguments reach the program as written.
struct LaunchSpec {
    std::filesystem::path executable;    // full path; use find_executable for bare names
    std::vector<std::string> arguments;  // without the program name
    Environment environment;             // the child's whole environment
    std::filesystem::path working_directory;
};

// A started program whose standard output and error arrive joined in one pipe and whose
// standard input is the null device. read_line blocks on the worker thread while
// terminate may be called from any other thread.
class ChildProcess {
  public:
    // Throws std::runtime_error with the system's message when the program cannot start.
    static std::unique_ptr<ChildProcess> start(const LaunchSpec& spec);

    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Next output line without its terminator (LF, CR or CRLF), as raw bytes.
    // False once every holder of the pipe has closed it.
    bool read_line(std::string& line);

    // Waits for the exit; a program ended by a signal reports 128 + the signal number.
    int wait();

    // True while the program has not exited (it may not have been waited for yet).
    bool running();

    // Forced termination of the program and the processes it started in its own group.
    // False when it had already exited.
    bool terminate();

    long pid() const;

    struct Impl;

  private:
    explicit ChildProcess(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// What a program run to its end left behind.
struct CapturedRun {
    int exit_code = 0;            // 128 + the signal number for a program ended by a signal
    std::string standard_output;  // raw bytes, at most the run's output limit
    std::string standard_error;   // raw bytes, at most the run's output limit
    bool timed_out = false;       // ended by the time-out
    bool output_cut = false;      // a stream said more than the limit; the rest was dropped
};

// Runs a program to its end: standard input is the null device, standard output and error
// are read separately (each kept up to `output_limit` bytes, the rest read and dropped so the
// program never blocks). A program still running after `timeout` is ended together with
// the processes it started in its own group. The arguments reach the program as given: the
// backend is the one place that quotes them where a system needs it.
// Throws std::runtime_error with the system's message when the program cannot start.
CapturedRun run_captured(const LaunchSpec& spec, std::chrono::milliseconds timeout,
                         std::size_t output_limit);

// The program's own environment as a map.
Environment current_environment();

// The value of a variable; nullopt when unset (an empty value is returned as "").
std::optional<std::string> get_env(const std::string& name);

// First match of `name` on the executable search path `search_path` (the PATH variable when
// nullopt). Names holding a separator are checked as given.
std::optional<std::filesystem::path> find_executable(
    const std::string& name, const std::optional<std::string>& search_path = std::nullopt);

}  // namespace qm::platform
