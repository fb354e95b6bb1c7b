#include "platform/file_copy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "platform/posix/spawn_support.h"

namespace qm::platform {

void copy_file_with_times(const std::filesystem::path& from, const std::filesystem::path& to) {
    struct stat source {};
    if (::stat(from.c_str(), &source) != 0) {
        throw std::runtime_error(posix::system_message(errno, from));
    }
    std::error_code ec;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) {
        throw std::runtime_error(posix::system_message(ec.value(), to));
    }
    const struct timespec times[2] = {source.st_atim, source.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) {
        throw std::runtime_error(posix::system_message(errno, to));
    }
}

}  // namespace qm::platform
