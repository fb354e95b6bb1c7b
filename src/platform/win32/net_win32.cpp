#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>

#include "platform/win32/winsock.h"

namespace qm::platform {
namespace {

SOCKET handle(SocketHandle socket) {
    return static_cast<SOCKET>(socket);
}

// Winsock counts in int; a larger buffer is served in parts like a short read or write.
int clamp_size(std::size_t size) {
    return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

}  // namespace

std::ptrdiff_t receive_some(SocketHandle socket, char* buffer, std::size_t size) {
    const int n = ::recv(handle(socket), buffer, clamp_size(size), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

std::ptrdiff_t send_some(SocketHandle socket, const char* data, std::size_t size) {
    // Winsock raises no signal for a peer that went away.
    const int n = ::send(handle(socket), data, clamp_size(size), 0);
    return n == SOCKET_ERROR ? -1 : n;
}

bool wait_readable(SocketHandle socket, std::chrono::milliseconds timeout) {
    WSAPOLLFD entry{handle(socket), POLLRDNORM, 0};
    const long long ms = std::clamp<long long>(timeout.count(), 0, INT_MAX);
    return ::WSAPoll(&entry, 1, static_cast<INT>(ms)) > 0;
}

void shutdown_sending(SocketHandle socket) {
    ::shutdown(handle(socket), SD_SEND);
}

void shutdown_both(SocketHandle socket) {
    ::shutdown(handle(socket), SD_BOTH);
}

void close_socket(SocketHandle socket) {
    ::closesocket(handle(socket));
}

void allow_quick_rebind(SocketHandle socket) {
    // Windows binds a listening port again at once by itself; SO_REUSEADDR there would let a
    // second server take the port, so the exclusive use is asked for instead.
    const BOOL yes = TRUE;
    ::setsockopt(handle(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&yes), sizeof yes);
}

void set_listen_backlog(SocketHandle socket, int backlog) {
    ::listen(handle(socket), backlog);
}

std::optional<std::string> outgoing_ipv4_address(const std::string& ipv4_address, int port) {
    if (!win32::winsock_ready()) {
        return std::nullopt;
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = ::htons(static_cast<u_short>(port));
    if (port <= 0 || port > 65535 || ipv4_address.find('\0') != std::string::npos ||
        ::inet_pton(AF_INET, ipv4_address.c_str(), &target.sin_addr) != 1) {
        return std::nullopt;
    }
    const win32::Socket socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (!socket.valid()) {
        return std::nullopt;
    }
    sockaddr_in local{};
    int length = sizeof local;
    char text[INET_ADDRSTRLEN] = {};
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0 &&
        ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr) {
        return std::string(text);
    }
    return std::nullopt;
}

}  // namespace qm::platform
