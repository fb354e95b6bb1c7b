#pragma once

// The resolver's answer as addresses without repeats, for either system's list type.

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "platform/dns.h"

namespace qm::platform::common {

// `Entry` is the system's list entry (addrinfo, ADDRINFOW); `In4` and `In6` its socket address
// types; `inet` and `inet6` its family numbers. Throws std::runtime_error for a list without
// an address.
template <typename In4, typename In6, typename Entry>
std::vector<IpAddress> addresses_of(const Entry* first, int inet, int inet6) {
    std::vector<IpAddress> addresses;
    for (const Entry* a = first; a != nullptr; a = a->ai_next) {
        IpAddress address;
        if (a->ai_family == inet) {
            const auto* in = reinterpret_cast<const In4*>(a->ai_addr);
            std::memcpy(address.bytes.data(), &in->sin_addr, 4);
        } else if (a->ai_family == inet6) {
            const auto* in6 = reinterpret_cast<const In6*>(a->ai_addr);
            address.v6 = true;
            std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
        } else {
            continue;
        }
        if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) {
            addresses.push_back(address);
        }
    }
    if (addresses.empty()) {
        throw std::runtime_error("no address");
    }
    return addresses;
}

}  // namespace qm::platform::common
