#pragma once

// Winsock, started once for the life of the program, and a socket that closes itself.

#include <winsock2.h>

namespace qm::platform::win32 {

// Whether WSAStartup succeeded (it runs on the first call only).
bool winsock_ready();

class Socket {
  public:
    Socket(int family, int type, int protocol) : socket_(::socket(family, type, protocol)) {}
    ~Socket() {
        if (socket_ != INVALID_SOCKET) {
            ::closesocket(socket_);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    SOCKET get() const { return socket_; }
    bool valid() const { return socket_ != INVALID_SOCKET; }

  private:
    SOCKET socket_;
};

}  // namespace qm::platform::win32
