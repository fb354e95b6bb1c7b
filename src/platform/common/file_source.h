#pragma once

// The backend-independent half of the local file reader: bounds, messages and line splitting
// over a file that a backend has opened and checked.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/file_reader.h"

namespace qm::platform::common {

// An open regular file, read from its current position.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // Up to `size` bytes, 0 at the end. Throws FileReadError naming the file.
    virtual std::size_t read(char* data, std::size_t size) = 0;
};

// The messages of FileReadError, in the form "not a regular file: '/path'".
[[noreturn]] void fail_not_regular(const std::filesystem::path& path);
[[noreturn]] void fail_too_large(std::uint64_t limit, const std::filesystem::path& path);
[[noreturn]] void fail_unreadable(const std::string& reason, const std::filesystem::path& path);

// The rest of the file, at most `limit` bytes. `stated_size` (what the system says the file
// holds) is checked first, so a huge or sparse file costs nothing; the read is bounded too,
// since the file may grow meanwhile.
std::string read_bounded(ByteSource& source, std::uint64_t stated_size, std::uint64_t limit,
                         const std::filesystem::path& path);

}  // namespace qm::platform::common

namespace qm::platform {

struct LineReader::Impl {
    std::unique_ptr<common::ByteSource> source;
    std::filesystem::path path;
    std::uint64_t max_line = 0;
    std::string buffer;
    std::size_t position = 0;  // start of the unread part of buffer
    bool at_end = false;

    // More bytes at the end of the buffer; false at the end of the file.
    bool fill();
};

}  // namespace qm::platform
