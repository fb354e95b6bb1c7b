#include "platform/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/common/temporary_names.h"
#include "platform/posix/fd.h"
#include "platform/posix/spawn_support.h"
#include "platform/posix/temporary_file.h"
#include "platform/utf8_path.h"

namespace qm::platform {
namespace {

// Enough for any real chain of links; a loop stops here.
constexpr int MAX_LINK_HOPS = 40;

[[noreturn]] void fail(int error, const std::filesystem::path& subject) {
    throw std::runtime_error(posix::system_message(error, subject));
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

namespace posix {

TemporaryFile create_temporary(const std::filesystem::path& target, mode_t mode) {
    // A name of its own for each write, so two programs saving the same file at once never
    // write into one temporary file.
    for (int attempt = 0;; ++attempt) {
        TemporaryFile temporary;
        temporary.path = common::temporary_path(target);
        temporary.fd.reset(retry_on_eintr([&] {
            return ::open(temporary.path.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        }));
        if (!temporary.fd) {
            if (errno != EEXIST || attempt >= 16) {
                fail(errno, temporary.path);
            }
            continue;
        }
        if (retry_on_eintr([&] { return ::flock(temporary.fd.get(), LOCK_EX); }) != 0) {
            const int error = errno;
            ::unlink(temporary.path.c_str());
            fail(error, temporary.path);
        }
        // Before the lock was taken, another writer may have found the file unlocked and
        // removed it as stale: then the name is no longer ours.
        struct stat opened {};
        struct stat named {};
        if (::fstat(temporary.fd.get(), &opened) == 0 &&
            ::lstat(temporary.path.c_str(), &named) == 0 && same_file(opened, named)) {
            return temporary;
        }
        if (attempt >= 16) {
            fail(ENOENT, temporary.path);
        }
    }
}

void remove_stale_temporaries(const std::filesystem::path& target) {
    common::for_each_temporary_of(target, [](const std::filesystem::path& candidate) {
        UniqueFd fd(retry_on_eintr([&] {
            return ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        }));
        if (!fd) {
            return;
        }
        // A writer holds its lock until its temporary has its final name; the lock is free
        // only when the writer died.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            return;
        }
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd.get(), &opened) == 0 && S_ISREG(opened.st_mode) &&
            ::lstat(candidate.c_str(), &named) == 0 && same_file(opened, named)) {
            ::unlink(candidate.c_str());
        }
    });
}

}  // namespace posix

std::filesystem::path write_target(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    for (int hops = 0;; ++hops) {
        struct stat info {};
        if (::lstat(current.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) {
            return current;
        }
        if (hops >= MAX_LINK_HOPS) {
            fail(ELOOP, path);
        }
        std::error_code ec;
        const std::filesystem::path next = std::filesystem::read_symlink(current, ec);
        if (ec) {
            fail(ec.value(), current);
        }
        current = next.is_absolute() ? next : current.parent_path() / next;
    }
}

void write_file_atomically(const std::filesystem::path& path, std::string_view content) {
    const std::filesystem::path target = write_target(path);
    const std::filesystem::path folder = target.parent_path();
    if (target == path) {
        if (!folder.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);
            if (ec) {
                fail(ec.value(), folder);
            }
        }
    } else if (!folder.empty()) {
        // A link's target is created only where its folder exists; making folders there
        // would be guessing at someone else's layout.
        struct stat info {};
        if (::stat(folder.c_str(), &info) != 0) {
            fail(errno, target);
        }
    }
    struct stat existing {};
    const bool exists = ::lstat(target.c_str(), &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        throw std::runtime_error("not a regular file: '" + path_to_utf8(target) + "'");
    }

    posix::remove_stale_temporaries(target);
    // The mode is subject to the umask, like any file the program creates.
    posix::TemporaryFile temporary = posix::create_temporary(target, 0644);
    const auto give_up = [&](int error, const std::filesystem::path& subject) {
        ::unlink(temporary.path.c_str());
        fail(error, subject);
    };
    // Keep the target's permissions where it exists already.
    if (exists) {
        ::fchmod(temporary.fd.get(), existing.st_mode & 07777);
    }
    if (!posix::write_all(temporary.fd.get(), content.data(), content.size()) ||
        ::fsync(temporary.fd.get()) != 0) {
        give_up(errno, temporary.path);
    }
    // Renamed while still locked, so no other writer takes it for a dead one's.
    if (::rename(temporary.path.c_str(), target.c_str()) != 0) {
        give_up(errno, target);
    }
    // The content is on disk already; what close could still report changes nothing.
    temporary.fd.close();
}

}  // namespace qm::platform
