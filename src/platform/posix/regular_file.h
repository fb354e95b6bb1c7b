#pragma once

// The posix side of the local file reader, for backends that need the open descriptor too
// (the key file's owner and mode are checked on it).

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/file_reader.h"
#include "platform/posix/fd.h"

namespace qm::platform::posix {

// A regular file opened for reading, with its status at opening time.
struct OpenedFile {
    UniqueFd fd;
    struct stat info {};
};

// Opens without blocking (a FIFO or device never holds the caller up) and refuses anything
// that is not a regular file. nullopt when nothing is there. Throws FileReadError.
std::optional<OpenedFile> open_regular_file(const std::filesystem::path& path, Links links);

// The rest of the file, at most `limit` bytes. Throws FileReadError naming `path`.
std::string read_bounded(OpenedFile& file, std::uint64_t limit, const std::filesystem::path& path);

}  // namespace qm::platform::posix
