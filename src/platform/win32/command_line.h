#pragma once

// Command lines for CreateProcessW. Windows passes a program one string that the program splits
// itself; programs built with the Microsoft C runtime (and Rust's and Node's, which follow it)
// split it by the runtime's rules, and a batch script is run by cmd.exe, which reads & | < > ^ %
// and quotes first. Each argument is written so that it arrives as given.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform::win32 {

// A .cmd or .bat file, which only cmd.exe can run.
bool is_batch_script(const std::filesystem::path& program);

// What CreateProcessW gets: the program it loads and the command line it hands over.
struct CommandLine {
    std::wstring application;
    std::wstring line;
};

// Programs: the runtime's quoting. Batch scripts: cmd.exe with AutoRun, delayed expansion and
// the script's own quoting of our arguments switched off; each argument quoted for cmd.exe,
// quotes doubled and every % kept from expanding. Throws std::invalid_argument for what cannot
// reach the program unchanged: a NUL anywhere, a line break in an argument of a batch script
// (cmd.exe ends the command there), a script path holding a quote or ending in a backslash.
CommandLine build_command_line(const std::filesystem::path& program,
                               const std::vector<std::string>& arguments);

// One argument by the C runtime's rules (exposed for the tests of the table of arguments).
void append_runtime_argument(std::wstring& line, std::wstring_view argument);

}  // namespace qm::platform::win32
