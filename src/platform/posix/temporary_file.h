#pragma once

// Temporary files beside a file being replaced. Each is locked by its writer while it exists,
// so a later writer can tell one whose writer died (killed mid-save) from one still being
// written, and removes only the former.

#include <sys/types.h>

#include <filesystem>

#include "platform/posix/fd.h"

namespace qm::platform::posix {

struct TemporaryFile {
    UniqueFd fd;  // open for writing and locked; closing it gives the lock up
    std::filesystem::path path;
};

// A new, empty temporary file named after `target` ("<name>.<8 hex digits>.tmp") in its
// folder, created with `mode` (subject to the umask). Throws std::runtime_error.
TemporaryFile create_temporary(const std::filesystem::path& target, mode_t mode);

// Removes the temporaries of `target` whose writers are gone; others' files stay.
void remove_stale_temporaries(const std::filesystem::path& target);

}  // namespace qm::platform::posix
