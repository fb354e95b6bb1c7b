#include "platform/dns.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "platform/common/address_list.h"

#include "platform/win32/win32_util.h"
#include "platform/win32/winsock.h"

namespace qm::platform {

std::string IpAddress::text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buffer, sizeof buffer);
    return buffer;
}

std::optional<IpAddress> parse_ip(const std::string& text) {
    // inet_pton stops at a NUL; a text with one inside is no literal.
    if (text.find('\0') != std::string::npos || !win32::winsock_ready()) {
        return std::nullopt;
    }
    IpAddress address;
    if (::inet_pton(AF_INET, text.c_str(), address.bytes.data()) == 1) {
        return address;
    }
    address.v6 = true;
    if (::inet_pton(AF_INET6, text.c_str(), address.bytes.data()) == 1) {
        return address;
    }
    return std::nullopt;
}

std::vector<IpAddress> resolve_host(const std::string& host) {
    if (auto literal = parse_ip(host)) {
        return {*literal};
    }
    if (!win32::winsock_ready()) {
        throw std::runtime_error(win32::system_message(static_cast<DWORD>(::WSAGetLastError())));
    }
    // The wide-character resolver takes internationalised names as the user wrote them.
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* found = nullptr;
    const int error = ::GetAddrInfoW(win32::widen(host).c_str(), nullptr, &hints, &found);
    if (error != 0) {
        throw std::runtime_error(win32::system_message(static_cast<DWORD>(error)));
    }
    std::unique_ptr<ADDRINFOW, decltype(&::FreeAddrInfoW)> owner(found, &::FreeAddrInfoW);
    return common::addresses_of<sockaddr_in, sockaddr_in6>(found, AF_INET, AF_INET6);
}

}  // namespace qm::platform
