#include "platform/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/common/file_source.h"
#include "platform/posix/fd.h"
#include "platform/posix/regular_file.h"

namespace qm::platform {
namespace {

[[noreturn]] void fail_system(int error, const std::filesystem::path& path) {
    common::fail_unreadable(std::strerror(error), path);
}

// Reads through a descriptor it does not own.
class FdSource final : public common::ByteSource {
  public:
    FdSource(int fd, const std::filesystem::path& path) : fd_(fd), path_(path) {}

    std::size_t read(char* data, std::size_t size) override {
        const ssize_t n = posix::retry_on_eintr([&] { return ::read(fd_, data, size); });
        if (n < 0) {
            fail_system(errno, path_);
        }
        return static_cast<std::size_t>(n);
    }

  private:
    int fd_;
    const std::filesystem::path& path_;
};

// Owns the descriptor it reads, for a reader that outlives the opening call.
class OwnedFdSource final : public common::ByteSource {
  public:
    OwnedFdSource(posix::UniqueFd fd, std::filesystem::path path)
        : fd_(std::move(fd)), path_(std::move(path)) {}

    std::size_t read(char* data, std::size_t size) override {
        return FdSource(fd_.get(), path_).read(data, size);
    }

  private:
    posix::UniqueFd fd_;
    std::filesystem::path path_;
};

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
            common::fail_not_regular(path);
        }
        fail_system(error, path);
    }
    if (::fstat(file.fd.get(), &file.info) != 0) {
        fail_system(errno, path);
    }
    if (!S_ISREG(file.info.st_mode)) {
        common::fail_not_regular(path);
    }
    const int status = ::fcntl(file.fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(file.fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
        fail_system(errno, path);
    }
    return file;
}

std::string read_bounded(OpenedFile& file, std::uint64_t limit, const std::filesystem::path& path) {
    FdSource source(file.fd.get(), path);
    // A negative size cannot be trusted either; it is refused like a huge one.
    const std::uint64_t stated =
        file.info.st_size < 0 ? UINT64_MAX : static_cast<std::uint64_t>(file.info.st_size);
    return common::read_bounded(source, stated, limit, path);
}

}  // namespace posix

std::optional<std::string> read_local_file(const std::filesystem::path& path, std::uint64_t limit,
                                           Links links) {
    std::optional<posix::OpenedFile> file = posix::open_regular_file(path, links);
    if (!file) {
        return std::nullopt;
    }
    return posix::read_bounded(*file, limit, path);
}

std::optional<LineReader> LineReader::open(const std::filesystem::path& path,
                                           std::uint64_t max_line) {
    std::optional<posix::OpenedFile> file = posix::open_regular_file(path, Links::follow);
    if (!file) {
        return std::nullopt;
    }
    auto impl = std::make_unique<Impl>();
    impl->source = std::make_unique<OwnedFdSource>(std::move(file->fd), path);
    impl->path = path;
    impl->max_line = max_line;
    return LineReader(std::move(impl));
}

}  // namespace qm::platform
