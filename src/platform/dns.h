#pragma once

// Host name resolution and address literals.

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace qm::platform {

struct IpAddress {
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};  // IPv4 uses the first four

    // Dotted or colon form, without brackets.
    std::string text() const;
    bool operator==(const IpAddress&) const = default;
};

// An address literal (IPv6 without brackets); nullopt for anything else.
std::optional<IpAddress> parse_ip(const std::string& text);

// Every address of `host`, IPv4 and IPv6, without repeats; a literal gives itself.
// Throws std::runtime_error with the resolver's message when the name does not resolve.
std::vector<IpAddress> resolve_host(const std::string& host);

}  // namespace qm::platform
