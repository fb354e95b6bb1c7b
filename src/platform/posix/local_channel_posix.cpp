#include "platform/local_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/common/bounded_line.h"
#include "platform/posix/fd.h"

namespace qm::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Between two attempts while the listener's queue is full.
constexpr std::chrono::milliseconds CONNECT_RETRY{10};
// After a failed accept that may repeat at once (no descriptors left).
constexpr int ACCEPT_ERROR_PAUSE_MS = 100;

[[noreturn]] void fail(const std::string& what, int error) {
    throw std::runtime_error(what + ": " + std::strerror(error));
}

// A folder that is this user's alone: owned by us, no access for anyone else, not a link.
bool private_folder(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

// The user's runtime folder when it is usable, else a folder of our own in the temporary
// folder, which every user of the machine shares: made private, and refused when someone else
// made it first.
std::string endpoint_folder(bool create) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/' && private_folder(runtime)) {
        return runtime;
    }
    const char* temporary = std::getenv("TMPDIR");
    std::string base = temporary != nullptr && temporary[0] == '/' ? temporary : "/tmp";
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    const std::string folder = base + "/quenmoral-ai-" + std::to_string(::geteuid());
    if (create && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        fail("cannot create " + folder, errno);
    }
    if (!private_folder(folder)) {
        if (create) {
            throw std::runtime_error(folder + " is not a folder of this user's alone");
        }
        return {};
    }
    return folder;
}

sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        throw std::runtime_error("socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

class SocketConnection final : public LocalConnection {
  public:
    explicit SocketConnection(posix::UniqueFd fd) : fd_(std::move(fd)) {}

    LineResult read_line(std::size_t max_bytes, std::chrono::milliseconds timeout) override {
        const Clock::time_point deadline = Clock::now() + timeout;
        for (;;) {
            if (auto result = line_.take(max_bytes)) {
                return *std::move(result);
            }
            pollfd entry{fd_.get(), POLLIN, 0};
            const int ready = posix::retry_on_eintr(
                [&] { return ::poll(&entry, 1, common::remaining_ms(deadline)); });
            if (ready == 0) {
                return {LineRead::timed_out, {}};
            }
            char chunk[256];
            const std::size_t wanted = line_.room(max_bytes, sizeof chunk);
            const ssize_t n = ready < 0 ? -1 : posix::retry_on_eintr([&] {
                return ::recv(fd_.get(), chunk, wanted, 0);
            });
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                continue;
            }
            if (n <= 0) {
                return {LineRead::closed, {}};
            }
            line_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    bool write(std::string_view data, std::chrono::milliseconds timeout) override {
        const Clock::time_point deadline = Clock::now() + timeout;
        while (!data.empty()) {
            // No SIGPIPE when the other side has gone: a plain failure.
            const ssize_t n = posix::retry_on_eintr(
                [&] { return ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL); });
            if (n > 0) {
                data.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                return false;
            }
            pollfd entry{fd_.get(), POLLOUT, 0};
            if (posix::retry_on_eintr(
                    [&] { return ::poll(&entry, 1, common::remaining_ms(deadline)); }) <= 0) {
                return false;
            }
        }
        return true;
    }

  private:
    posix::UniqueFd fd_;
    common::BoundedLine line_;
};

class SocketListener final : public LocalListener {
  public:
    SocketListener(posix::UniqueFd socket, std::string path, dev_t device, ino_t inode,
                   posix::UniqueFd wake_read, posix::UniqueFd wake_write)
        : socket_(std::move(socket)),
          path_(std::move(path)),
          device_(device),
          inode_(inode),
          wake_read_(std::move(wake_read)),
          wake_write_(std::move(wake_write)) {}

    ~SocketListener() override {
        // Only our own socket file: a later copy may already have made its own there.
        struct stat info {};
        if (::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
            ::unlink(path_.c_str());
        }
    }

    std::unique_ptr<LocalConnection> accept(std::chrono::milliseconds timeout) override {
        const Clock::time_point deadline = Clock::now() + timeout;
        pollfd entries[2] = {{wake_read_.get(), POLLIN, 0}, {socket_.get(), POLLIN, 0}};
        for (;;) {
            const int ready = posix::retry_on_eintr(
                [&] { return ::poll(entries, 2, common::remaining_ms(deadline)); });
            if (ready <= 0 || entries[0].revents != 0) {
                return nullptr;
            }
            posix::UniqueFd peer(
                ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!peer) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED &&
                    errno != EINTR) {
                    // Out of descriptors, say: the socket stays readable, so wait a little
                    // (still woken by interrupt) rather than spin.
                    pollfd wake{wake_read_.get(), POLLIN, 0};
                    posix::retry_on_eintr([&] {
                        return ::poll(
                            &wake, 1,
                            std::min(ACCEPT_ERROR_PAUSE_MS, common::remaining_ms(deadline)));
                    });
                }
                return nullptr;
            }
            // The folder already keeps other users out; the peer's identity says so again.
            ucred credentials{};
            socklen_t length = sizeof credentials;
            if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
                credentials.uid == ::geteuid()) {
                return std::make_unique<SocketConnection>(std::move(peer));
            }
        }
    }

    void interrupt() override {
        const char byte = 1;
        // A full pipe already wakes every poll; nothing more to say then.
        (void)!::write(wake_write_.get(), &byte, 1);
    }

  private:
    posix::UniqueFd socket_;
    std::string path_;
    dev_t device_;
    ino_t inode_;
    posix::UniqueFd wake_read_;
    posix::UniqueFd wake_write_;
};

}  // namespace

std::unique_ptr<LocalListener> listen_local(const std::string& name) {
    common::check_endpoint_name(name);
    const std::string path = endpoint_folder(true) + "/" + name;
    const sockaddr_un address = address_of(path);

    posix::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) {
        fail("cannot make a socket", errno);
    }
    // Left by a copy that was killed; the caller's lock says no live copy listens there.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        ::unlink(path.c_str());
    }
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        fail("cannot listen on " + path, errno);
    }
    if (::lstat(path.c_str(), &info) != 0 || ::chmod(path.c_str(), 0600) != 0 ||
        ::listen(socket.get(), SOMAXCONN) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        fail("cannot listen on " + path, error);
    }
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        fail("cannot make a pipe", error);
    }
    return std::make_unique<SocketListener>(std::move(socket), path, info.st_dev, info.st_ino,
                                            posix::UniqueFd(wake[0]), posix::UniqueFd(wake[1]));
}

std::unique_ptr<LocalConnection> connect_local(const std::string& name,
                                               std::chrono::milliseconds timeout) {
    common::check_endpoint_name(name);
    const std::string folder = endpoint_folder(false);
    if (folder.empty()) {
        return nullptr;
    }
    const sockaddr_un address = address_of(folder + "/" + name);
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        posix::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!socket) {
            return nullptr;
        }
        if (posix::retry_on_eintr([&] {
                return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address),
                                 sizeof address);
            }) == 0) {
            return std::make_unique<SocketConnection>(std::move(socket));
        }
        // A full queue: the listener is busy, try again until the time is up.
        if (errno != EAGAIN || Clock::now() >= deadline) {
            return nullptr;
        }
        ::poll(nullptr, 0,
               static_cast<int>(
                   std::min<long long>(CONNECT_RETRY.count(), common::remaining_ms(deadline))));
    }
}

}  // namespace qm::platform
