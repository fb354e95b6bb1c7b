#pragma once

// Host services: keeping the machine awake while a task runs, and starting with the system.

#include <string>

namespace qm {

// The program's entry in the user's list of programs started at logon.
inline constexpr const char* STARTUP_ENTRY_NAME = "QuenmoralAI";

// On while a Codex task runs; off after every run, also a failed one. Reports nothing.
void keep_awake(bool enabled);

// The program's executable, full path in double quotes, no arguments.
std::string startup_command();

// Adds (replacing any earlier entry, also another copy's) or removes the logon entry.
// Removing a missing entry succeeds. Throws std::runtime_error on any other failure.
void set_startup(bool enabled);

// True when the logon entry exists, whichever copy of the program it starts.
// Throws std::runtime_error when the list cannot be read.
bool startup_enabled();

}  // namespace qm
