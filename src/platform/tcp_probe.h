#pragma once

#include <chrono>
#include <string>

namespace qm::platform {

// Whether a TCP connection to `ipv4_address`:`port` succeeds within `timeout`. The socket is
// closed at once; nothing is sent.
bool tcp_port_open(const std::string& ipv4_address, int port, std::chrono::milliseconds timeout);

}  // namespace qm::platform
