#include "platform/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix/fd.h"
#include "platform/posix/regular_file.h"
#include "platform/utf8_path.h"

namespace qm::platform {
namespace {

std::string quoted(const std::filesystem::path& path) {
    return "'" + path_to_utf8(path) + "'";
}

[[noreturn]] void fail(FileReadError::Reason reason, const std::string& what,
                       const std::filesystem::path& path) {
    throw FileReadError(reason, what + ": " + quoted(path));
}

[[noreturn]] void fail_not_regular(const std::filesystem::path& path) {
    fail(FileReadError::Reason::not_regular, "not a regular file", path);
}

[[noreturn]] void fail_too_large(std::uint64_t limit, const std::filesystem::path& path) {
    fail(FileReadError::Reason::too_large, "larger than " + describe_size(limit), path);
}

[[noreturn]] void fail_system(int error, const std::filesystem::path& path) {
    fail(FileReadError::Reason::unreadable, std::strerror(error), path);
}

}  // namespace

namespace posix {

std::optional<OpenedFile> open_regular_file(const std::filesystem::path& path, Links links) {
    // Non-blocking, so a FIFO without a writer opens at once instead of holding us forever.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (links == Links::refuse) {
        flags |= O_NOFOLLOW;
    }
    OpenedFile file;
    file.fd.reset(retry_on_eintr([&] { return ::open(path.c_str(), flags); }));
    if (!file.fd) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR) {
            return std::nullopt;
        }
        // A socket cannot be opened at all; a refused link reports a loop.
        if (error == ENXIO || error == EOPNOTSUPP || (links == Links::refuse && error == ELOOP)) {
            fail_not_regular(path);
        }
        fail_system(error, path);
    }
    if (::fstat(file.fd.get(), &file.info) != 0) {
        fail_system(errno, path);
    }
    if (!S_ISREG(file.info.st_mode)) {
        fail_not_regular(path);
    }
    const int status = ::fcntl(file.fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
        fail_system(errno, path);
    }
    return file;
}

std::string read_bounded(OpenedFile& file, std::uint64_t limit, const std::filesystem::path& path) {
    // The size is checked first, so a huge (or sparse) file costs nothing; the read is
    // bounded too, since the file may grow meanwhile.
    if (file.info.st_size < 0 || static_cast<std::uint64_t>(file.info.st_size) > limit) {
        fail_too_large(limit, path);
    }
    std::string content;
    content.reserve(static_cast<std::size_t>(file.info.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n =
            retry_on_eintr([&] { return ::read(file.fd.get(), chunk, sizeof chunk); });
        if (n < 0) {
            fail_system(errno, path);
        }
        if (n == 0) {
            return content;
        }
        if (content.size() + static_cast<std::uint64_t>(n) > limit) {
            fail_too_large(limit, path);
        }
        content.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace posix

std::string describe_size(std::uint64_t bytes) {
    if (bytes >= MiB && bytes % MiB == 0) {
        return std::to_string(bytes / MiB) + " MiB";
    }
    if (bytes >= KiB && bytes % KiB == 0) {
        return std::to_string(bytes / KiB) + " KiB";
    }
    return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

std::optional<std::string> read_local_file(const std::filesystem::path& path, std::uint64_t limit,
                                           Links links) {
    std::optional<posix::OpenedFile> file = posix::open_regular_file(path, links);
    if (!file) {
        return std::nullopt;
    }
    return posix::read_bounded(*file, limit, path);
}

struct LineReader::Impl {
    posix::UniqueFd fd;
    std::filesystem::path path;
    std::uint64_t max_line = 0;
    std::string buffer;
    std::size_t position = 0;  // start of the unread part of buffer
    bool at_end = false;

    // More bytes at the end of the buffer; false at the end of the file.
    bool fill() {
        if (at_end) {
            return false;
        }
        buffer.erase(0, position);
        position = 0;
        char chunk[65536];
        const ssize_t n =
            posix::retry_on_eintr([&] { return ::read(fd.get(), chunk, sizeof chunk); });
        if (n < 0) {
            fail_system(errno, path);
        }
        if (n == 0) {
            at_end = true;
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
};

LineReader::LineReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LineReader::~LineReader() = default;
LineReader::LineReader(LineReader&&) noexcept = default;
LineReader& LineReader::operator=(LineReader&&) noexcept = default;

std::optional<LineReader> LineReader::open(const std::filesystem::path& path,
                                           std::uint64_t max_line) {
    std::optional<posix::OpenedFile> file = posix::open_regular_file(path, Links::follow);
    if (!file) {
        return std::nullopt;
    }
    auto impl = std::make_unique<Impl>();
    impl->fd = std::move(file->fd);
    impl->path = path;
    impl->max_line = max_line;
    return LineReader(std::move(impl));
}

bool LineReader::next(std::string& line, bool& cut) {
    Impl& s = *impl_;
    line.clear();
    cut = false;
    // One byte more than the bound, for a carriage return before the line feed.
    const std::uint64_t keep = s.max_line + 1;
    bool begun = false;
    bool ended_by_feed = false;
    for (;;) {
        const std::size_t end = s.buffer.find('\n', s.position);
        const std::size_t stop = end == std::string::npos ? s.buffer.size() : end;
        if (stop > s.position) {
            begun = true;
            const std::uint64_t room = keep - std::min<std::uint64_t>(line.size(), keep);
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(room, stop - s.position));
            line.append(s.buffer, s.position, take);
            cut = cut || take < stop - s.position;
        }
        if (end != std::string::npos) {
            s.position = end + 1;
            ended_by_feed = true;
            break;
        }
        s.position = s.buffer.size();
        if (!s.fill()) {
            if (!begun) {
                return false;
            }
            break;
        }
    }
    if (ended_by_feed && !cut && !line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    if (line.size() > s.max_line) {
        line.resize(static_cast<std::size_t>(s.max_line));
        cut = true;
    }
    return true;
}

}  // namespace qm::platform
