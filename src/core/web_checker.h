#pragma once

// Fetches one web page the user names and reports a few basic facts about it. Addresses
// that must never be fetched (link-local such as cloud metadata services, multicast,
// unspecified) are refused for every connection, redirects included.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/dns.h"

namespace qm {

inline constexpr const char* WEB_CHECKER_USER_AGENT = "QuenmoralAI-WebChecker/1.0";
inline constexpr const char* WEB_CHECKER_ACCEPT = "text/html,application/xhtml+xml";
inline constexpr long WEB_CHECKER_TIMEOUT_SECONDS = 20;
inline constexpr std::size_t MAX_PAGE_BYTES = 2000000;  // at most one byte more is read
inline constexpr std::size_t MAX_TITLE_LENGTH = 180;
inline constexpr std::size_t MAX_DESCRIPTION_LENGTH = 300;

struct WebCheckResult {
    std::string url;
    int status_code = 200;
    std::string title;
    std::string description;
    std::string language;
    bool has_mobile_viewport = false;
    long long form_count = 0;
    long long link_count = 0;
    long long image_count = 0;
    long long images_missing_alt = 0;
    std::string summary;

    nlohmann::ordered_json as_dict() const;
};

// What a fetch hands back: the final address after redirects, its status, its Content-Type
// (empty when absent) and at most MAX_PAGE_BYTES + 1 bytes of its body.
struct WebResponse {
    std::string url;
    int status_code = 200;
    std::string content_type;
    std::string body;
};

// Fetches an address that passed the checks; throws std::runtime_error with the user's
// sentence (a final status outside 2xx included).
using WebOpener = std::function<WebResponse(const std::string& url)>;

// Every address of a host; throws when it does not resolve.
using HostResolver = std::function<std::vector<platform::IpAddress>(const std::string& host)>;

// The HTTP client (libcurl): GET with the checker's headers, redirects followed one by one,
// each target checked like the typed address, connections made only to the addresses that
// passed the check (resolved once per hop and pinned), no proxy, 20 s time-outs.
WebOpener http_opener(HostResolver resolver = {});

// Blocking; any thread. Without an opener, http_opener(resolver). Bad input is
// std::invalid_argument, every other failure std::runtime_error, each with its sentence.
WebCheckResult check_webpage(const std::string& url, WebOpener opener = {},
                             HostResolver resolver = {});

// Link-local, multicast or unspecified (IPv4-mapped IPv6 addresses by their IPv4 address).
bool is_forbidden_address(const platform::IpAddress& address);

// Normalisation of a typed address (trim, default scheme, form, credentials, address rule);
// returns the address to fetch.
std::string _normalize_url(const std::string& url, const HostResolver& resolver = {});

// The charset named by a Content-Type ("utf-8" by default).
std::string _charset(std::string_view content_type);

// The body decoded with `charset`, each invalid sequence replaced by U+FFFD; throws
// std::runtime_error for a charset the platform does not know.
std::string decode_body(std::string_view body, const std::string& charset);

// Recognises, decodes and examines a fetched page (everything after the fetch).
WebCheckResult examine_page(const WebResponse& response);

// The page parser's findings on decoded text, summary included.
WebCheckResult parse_page(std::string_view html);

}  // namespace qm
