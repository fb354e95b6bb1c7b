#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

// Writes the whole file through a temporary file in the same folder that is flushed to disk
// and renamed over the target, so a crash leaves either the old or the new file, never half
// of one. Creates missing parent folders. Throws std::runtime_error with the system's message.
void write_file_atomically(const std::filesystem::path& path, std::string_view content);

// The whole file's bytes; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace qm::platform
