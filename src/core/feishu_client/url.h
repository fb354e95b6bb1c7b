#pragma once

// The little URL handling the Feishu client needs: the platform's addresses and the long
// connection's WebSocket address, which the platform hands out.

#include <optional>
#include <string>
#include <string_view>

namespace qm::feishu {

struct Url {
    std::string scheme;  // lower case
    std::string host;    // without the brackets of an IPv6 literal
    std::string port;    // the scheme's default when the address names none
    std::string target;  // path and query, "/" at least
};

// nullopt for anything but http, https, ws and wss addresses with a host, or with user info.
std::optional<Url> parse_url(std::string_view text);

// 127.0.0.0/8, ::1 and localhost: the only hosts spoken to without TLS.
bool is_loopback_host(std::string_view host);

// The first value of a query parameter, taken as it stands; nullopt when absent.
std::optional<std::string> query_param(std::string_view target, std::string_view name);

std::string percent_encode(std::string_view text);

}  // namespace qm::feishu
