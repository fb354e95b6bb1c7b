#pragma once

// Facts about the operating system that core code asks for instead of testing macros, so the
// core reads the same on every system.

#include <ctime>

namespace qm::platform {

// True on Windows, where Codex also lives in the app store's package folders and npm's folder.
bool is_windows();

// Whether the system's file names compare ignoring letter case.
bool file_names_ignore_case();

// `time` broken down in the local time zone.
std::tm local_time(std::time_t time);

}  // namespace qm::platform
