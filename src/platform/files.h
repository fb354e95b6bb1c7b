#pragma once

#include <filesystem>
#include <string_view>

namespace qm::platform {

// Writes the whole file through a temporary file in the same folder that is flushed to disk
// and renamed over the target, so a crash leaves either the old or the new file, never half
// of one. A symbolic link stays a link: the file it leads to is what gets replaced (created
// when it does not exist yet but its folder does). Creates missing parent folders of a path
// that is no link. Temporaries that an earlier writer of the same file left behind when it was
// killed are removed first. Throws std::runtime_error with the system's message, or "not a
// regular file: '...'" when the target is a folder, pipe or device.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

// The file that a write to `path` replaces: `path` itself, or the end of its chain of
// symbolic links (which need not exist). Throws std::runtime_error for a chain that loops.
std::filesystem::path write_target(const std::filesystem::path& path);

}  // namespace qm::platform
