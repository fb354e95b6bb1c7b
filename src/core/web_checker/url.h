#pragma once

// Address parsing and the address rule shared by the checker and its HTTP client.

#include <string>
#include <vector>

#include "core/web_checker.h"

namespace qm::web {

struct CheckedUrl {
    std::string url;   // as typed (after the default scheme)
    std::string host;  // without IPv6 brackets
    int port = 0;
    std::vector<platform::IpAddress> addresses;  // the addresses that passed
};

// Steps 3 to 5 of the normalisation on an address with a scheme.
CheckedUrl check_url(const std::string& url, const HostResolver& resolver);

HostResolver system_resolver_or(HostResolver resolver);

// The typed address normalised and checked (the first hop).
CheckedUrl normalize(const std::string& typed, const HostResolver& resolver);

// GET with redirects, starting from a checked address.
WebResponse fetch(CheckedUrl target, const HostResolver& resolver);

}  // namespace qm::web
