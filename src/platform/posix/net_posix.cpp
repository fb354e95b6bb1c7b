/*
 * Thin wrappers over POSIX sockets: each SocketHandle is cast to a descriptor, calls interrupted
 * by a signal are retried, and results are reduced to a byte count, -1 or a bool, so callers need
 * not inspect errno.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qm::platform {
namespace {

int descriptor(SocketHandle socket) {
    return static_cast<int>(socket);
}

}  // namespace

std::ptrdiff_t receive_some(SocketHandle socket, char* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = ::recv(descriptor(socket), buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    // The result is a byte count, 0 when the peer has closed its sending side, or -1 for any
    // failure other than an interruption.
    return n < 0 ? -1 : n;
}

std::ptrdiff_t send_some(SocketHandle socket, const char* data, std::size_t size) {
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE,
        // which would end the process by default.
        n = ::send(descriptor(socket), data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? -1 : n;
}

bool wait_readable(SocketHandle socket, std::chrono::milliseconds timeout) {
    pollfd entry{descriptor(socket), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    // True means data or a hang-up or error condition is pending; a time-out and a failed poll
    // both give false.
    return ready > 0;
}

void shutdown_sending(SocketHandle socket) {
    ::shutdown(descriptor(socket), SHUT_WR);
}

void shutdown_both(SocketHandle socket) {
    ::shutdown(descriptor(socket), SHUT_RDWR);
}

void close_socket(SocketHandle socket) {
    ::close(descriptor(socket));
}

void allow_quick_rebind(SocketHandle socket) {
    const int yes = 1;
    ::setsockopt(descriptor(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void set_listen_backlog(SocketHandle socket, int backlog) {
    // A second listen() on a listening socket only changes its backlog.
    ::listen(descriptor(socket), backlog);
}

std::optional<std::string> outgoing_ipv4_address(const std::string& ipv4_address, int port) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    // A port outside 1..65535, or text that is not a dotted IPv4 address, gives no result.
    if (port <= 0 || port > 65535 ||
        ::inet_pton(AF_INET, ipv4_address.c_str(), &target.sin_addr) != 1) {
        return std::nullopt;
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    // Connecting a UDP socket sends nothing: the kernel only picks a route, and getsockname then
    // reports the local address it would send from.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
        found = text;
    }
    ::close(fd);
    return found;
}

}  // namespace qm::platform
