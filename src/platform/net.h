#pragma once

// The few socket operations the phone gateway needs beyond its HTTP library.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace qm::platform {

// A socket as the system names it: a descriptor here, a SOCKET handle on Windows.
using SocketHandle = std::intptr_t;

// Bytes received into `buffer`; 0 once the peer has ended its sending; -1 on an error or when
// the socket's receive time-out passed.
std::ptrdiff_t receive_some(SocketHandle socket, char* buffer, std::size_t size);

// Bytes sent; -1 on an error or time-out. A peer that went away never raises a signal.
std::ptrdiff_t send_some(SocketHandle socket, const char* data, std::size_t size);

// Whether data (or the peer's end of sending) can be received within `timeout`.
bool wait_readable(SocketHandle socket, std::chrono::milliseconds timeout);

// Ends our direction only: the peer reads everything sent so far and then the end.
void shutdown_sending(SocketHandle socket);

// Ends both directions, which wakes a thread blocked in receiving or sending on it.
void shutdown_both(SocketHandle socket);

void close_socket(SocketHandle socket);

// Before bind: the port can be bound again at once after a restart, while no second server may
// share it.
void allow_quick_rebind(SocketHandle socket);

// Sets how many finished connections may wait for accept on a listening socket.
void set_listen_backlog(SocketHandle socket, int backlog);

// The local IPv4 address the system would send from to reach `ipv4_address`:`port`. Connecting
// a UDP socket only picks the route; nothing is sent. nullopt on any socket error.
std::optional<std::string> outgoing_ipv4_address(const std::string& ipv4_address, int port);

}  // namespace qm::platform
