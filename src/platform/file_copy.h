#pragma once

#include <filesystem>

namespace qm::platform {

// Copies the file's bytes and permissions over `to` (replacing it) and gives the copy the
// source's access and modification times. Throws std::runtime_error with the system's message.
void copy_file_with_times(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qm::platform
