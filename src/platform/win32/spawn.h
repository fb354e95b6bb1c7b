#pragma once

// Starting a program with exactly the handles it is meant to have.

#include <windows.h>

#include <filesystem>
#include <initializer_list>
#include <string>

#include "platform/process.h"
#include "platform/win32/win32_util.h"

namespace qm::platform::win32 {

struct Started {
    UniqueHandle process;
    UniqueHandle thread;
    DWORD pid = 0;
};

// The null device, inheritable, for a child's standard streams.
UniqueHandle open_null_device();

// Throws std::runtime_error unless `folder` is an existing folder.
void require_folder(const std::filesystem::path& folder);

// CreateProcessW of the launch's program (through cmd.exe for a batch script) in `folder`, with
// the launch's environment. Only `inherited` pass to the child, whatever other threads make
// inheritable meanwhile; the first three are its standard input, output and error. Throws
// std::invalid_argument for arguments that cannot arrive unchanged, std::runtime_error with the
// system's message when the program cannot start.
Started spawn(const LaunchSpec& spec, const std::filesystem::path& folder, DWORD flags,
              std::initializer_list<HANDLE> inherited);

}  // namespace qm::platform::win32
