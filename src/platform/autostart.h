#pragma once

// Starting the program when the user logs in.

#include <filesystem>
#include <string>

namespace qm::platform {

// The full path of the running program's executable. Throws std::runtime_error.
std::filesystem::path current_executable();

// A command line that starts `executable` without arguments: its path in double quotes.
std::string quoted_command(const std::filesystem::path& executable);

// Registers `command` to run at logon under `name`, replacing an earlier entry of that
// name. Throws std::runtime_error with the system's message.
void set_autostart_entry(const std::string& name, const std::string& command);

// Removes the entry; a missing entry is no error. Throws std::runtime_error otherwise.
void remove_autostart_entry(const std::string& name);

// Whether an entry of that name is in force, whatever it runs. Throws std::runtime_error
// when the list cannot be read.
bool autostart_entry_exists(const std::string& name);

}  // namespace qm::platform
