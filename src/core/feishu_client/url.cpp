/*
 * Parses the few address forms the client needs and reads their parts without any
 * percent-decoding. parse_url splits scheme, host, port and target; is_loopback_host decides from
 * the text alone whether a host is local; query_param finds one query value; percent_encode
 * escapes text for a URL. The functions are independent and keep no state.
 */
#include "core/feishu_client/url.h"

#include <algorithm>

#include "core/text.h"

namespace qm::feishu {

std::optional<Url> parse_url(std::string_view text) {
    const std::size_t scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos)
        return std::nullopt;
    Url url;
    url.scheme = text::to_lower_ascii(text.substr(0, scheme_end));
    std::string default_port;
    // The scheme chooses the default port, and any other scheme rejects the address.
    if (url.scheme == "http" || url.scheme == "ws")
        default_port = "80";
    else if (url.scheme == "https" || url.scheme == "wss")
        default_port = "443";
    else
        return std::nullopt;
    // A space or control byte anywhere in the text rejects it before any splitting.
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7f)
            return std::nullopt;
    }
    const std::string_view rest = text.substr(scheme_end + 3);
    const std::size_t authority_end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authority_end);
    // An '@' marks user info, which is refused.
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return std::nullopt;
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 literal keeps its colons; after the ']' only nothing or ":port" may follow.
    if (authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return std::nullopt;
            port = after.substr(1);
        }
    } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    // A trailing colon with no digits, as in "h:", is rejected, as is an empty host such as the
    // one from "[]".
    if (host.empty() || (port.empty() && authority.back() == ':'))
        return std::nullopt;
    if (!port.empty()) {
        // At most five digits keeps stoi in range; the 1 to 65535 check follows.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        const int number = std::stoi(std::string(port));
        if (number < 1 || number > 65535)
            return std::nullopt;
    }
    url.host = std::string(host);
    url.port = port.empty() ? default_port : std::string(port);
    std::string_view target =
        authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    target = target.substr(0, target.find('#'));
    // Appended rather than concatenated: GCC 12 at -O3 warns falsely on "/" + string.
    if (target.empty() || target.front() != '/')
        url.target.push_back('/');
    url.target.append(target);
    return url;
}

bool is_loopback_host(std::string_view host) {
    const std::string lowered = text::to_lower_ascii(host);
    if (lowered == "localhost" || lowered == "::1")
        return true;
    // Dotted IPv4 with 127 as its first of four decimal parts.
    int parts = 0;
    std::size_t start = 0;
    while (start <= lowered.size()) {
        const std::size_t dot = std::min(lowered.find('.', start), lowered.size());
        const std::string part = lowered.substr(start, dot - start);
        // At most three digits keeps stoi in range.
        if (part.empty() || part.size() > 3 ||
            part.find_first_not_of("0123456789") != std::string::npos || std::stoi(part) > 255)
            return false;
        if (parts == 0 && part != "127")
            return false;
        ++parts;
        start = dot + 1;
    }
    return parts == 4;
}

std::optional<std::string> query_param(std::string_view target, std::string_view name) {
    const std::size_t question = target.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    std::string_view query = target.substr(question + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        // A pair without '=' is compared by its whole text and gives an empty value, so "?flag"
        // with the name flag returns "" rather than nullopt.
        const std::size_t equals = pair.find('=');
        if (pair.substr(0, equals) == name)
            return std::string(equals == std::string_view::npos ? std::string_view()
                                                                : pair.substr(equals + 1));
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::string percent_encode(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Only unreserved characters are kept; every other byte, including each byte of a
        // multibyte UTF-8 character, becomes %XX in upper-case hex, so a space gives "%20".
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 15]);
        }
    }
    return out;
}

}  // namespace qm::feishu
