#pragma once

// The system's table of running processes: listing, descendants, forced termination,
// waiting for exit, and launching programs that live on independently of ours.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace qm::platform {

// One process as seen at listing time. Attributes that cannot be read are empty.
struct ProcessInfo {
    long pid = 0;
    long parent_pid = 0;
    // When the process started, in the system's own units; together with the pid it names
    // one process, so a recycled pid is never mistaken for the one listed.
    std::uint64_t start_time = 0;
    std::string name;                       // executable file name, e.g. "ChatGPT.exe"
    std::string executable;                 // full path of the executable
    std::vector<std::string> command_line;  // program name and arguments
};

// Every live process of the system (exited ones are left out). Processes that vanish while
// they are read are skipped. The command line is read only when asked for.
std::vector<ProcessInfo> list_processes(bool with_command_line = true);

// All processes below `root` (children, grandchildren, ...), found in one listing.
std::vector<ProcessInfo> descendant_processes(const ProcessInfo& root);

enum class TerminateResult { terminated, gone, access_denied };

// Forced, immediate termination (no chance to clean up).
TerminateResult terminate_process(const ProcessInfo& process);

// True while the listed process has not exited.
bool process_running(const ProcessInfo& process);

// Waits until every process has exited or `timeout` has passed; true when all have exited.
bool wait_for_exit(const std::vector<ProcessInfo>& processes, std::chrono::milliseconds timeout);

// Starts a program that is no child of ours: its own session, standard streams on the null
// device, none of our handles, never waited for. It keeps running when our program ends.
// An empty working directory means the executable's folder. Returns its process id.
// Throws std::runtime_error with the system's message when it cannot start.
long launch_detached(const LaunchSpec& spec);

// Whether a process name is `wanted`, compared ignoring case. Where programs carry no ".exe"
// suffix, a trailing ".exe" on either side is ignored too.
bool process_name_matches(std::string_view name, std::string_view wanted);

// An executable path in the form in which two paths of the same file compare equal.
std::string normalize_executable_path(std::string_view path);

}  // namespace qm::platform
