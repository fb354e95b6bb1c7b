/*
 * Validates a typed web address, resolves its host and refuses forbidden addresses, then
 * recognises and decodes the fetched page and hands it to parse_page. Control runs check_webpage →
 * normalize → check_url → an opener or web::fetch → examine_page → _charset and decode_body →
 * parse_page. Without an opener, the resolver chosen once in check_webpage serves both the check
 * and the fetch. Malformed input raises std::invalid_argument; other failures raise
 * std::runtime_error, each carrying the sentence shown to the user.
 */
#include "core/web_checker.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "core/curl_easy.h"
#include "core/text.h"
#include "core/web_checker/url.h"

namespace qm {

namespace {

constexpr const char* kBadFormat = "网页地址格式不正确";

// Owns a libcurl URL handle for one parse; the destructor frees it on every exit path, throws
// included.
struct UrlHandle {
    CURLU* handle = curl::url();
    ~UrlHandle() { curl::url_cleanup(handle); }
    std::string part(CURLUPart which, unsigned flags = 0) const {
        char* value = nullptr;
        // A failed or absent part reads as an empty string, so callers test for emptiness instead
        // of error codes.
        if (curl::url_get(handle, which, &value, flags) != CURLUE_OK || value == nullptr) {
            return {};
        }
        std::string result = value;
        curl::free(value);
        return result;
    }
    bool has(CURLUPart which) const {
        char* value = nullptr;
        const bool present = curl::url_get(handle, which, &value, 0) == CURLUE_OK;
        curl::free(value);
        return present;
    }
};

}  // namespace

bool is_forbidden_address(const platform::IpAddress& address) {
    const auto& b = address.bytes;
    if (address.v6) {
        const bool mapped_v4 =
            std::all_of(b.begin(), b.begin() + 10, [](auto x) { return x == 0; }) &&
            b[10] == 0xFF && b[11] == 0xFF;
        if (mapped_v4) {
            platform::IpAddress v4;
            std::copy(b.begin() + 12, b.end(), v4.bytes.begin());
            return is_forbidden_address(v4);
        }
        const bool unspecified = std::all_of(b.begin(), b.end(), [](auto x) { return x == 0; });
        // This is fe80::/10: first byte 0xFE, and the top two bits of the second byte are 10.
        const bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
        const bool multicast = b[0] == 0xFF;
        return unspecified || link_local || multicast;
    }
    const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
    const bool link_local = b[0] == 169 && b[1] == 254;
    const bool multicast = b[0] >= 224 && b[0] <= 239;
    return unspecified || link_local || multicast;
}

namespace web {

// An empty resolver is replaced by the platform lookup, so callers may pass {}.
HostResolver system_resolver_or(HostResolver resolver) {
    if (resolver) {
        return resolver;
    }
    return [](const std::string& host) { return platform::resolve_host(host); };
}

CheckedUrl check_url(const std::string& url, const HostResolver& resolver) {
    UrlHandle parsed;
    // CURLU_NON_SUPPORT_SCHEME lets schemes libcurl cannot fetch still parse; the scheme is then
    // tested here.
    if (!parsed.handle || curl::url_set(parsed.handle, CURLUPART_URL, url.c_str(),
                                        CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        throw std::invalid_argument(kBadFormat);
    }
    const std::string scheme = text::to_lower_ascii(parsed.part(CURLUPART_SCHEME));
    std::string host = parsed.part(CURLUPART_HOST);
    if ((scheme != "http" && scheme != "https") || host.empty()) {
        throw std::invalid_argument(kBadFormat);
    }
    // Any user or password part, as in "user@host", refuses the address.
    if (parsed.has(CURLUPART_USER) || parsed.has(CURLUPART_PASSWORD)) {
        throw std::invalid_argument("网页地址不能包含账号密码");
    }
    // IPv6 literals come back bracketed, such as "[::1]". The brackets are stripped so the
    // resolver and CheckedUrl see the bare address.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // CURLU_DEFAULT_PORT fills in the scheme's default port when none is written, so the 443/80
    // fallback below is used only when libcurl yields nothing.
    const std::string port = parsed.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    CheckedUrl checked;
    checked.url = url;
    checked.host = host;
    checked.port = port.empty() ? (scheme == "https" ? 443 : 80) : std::stoi(port);
    // A resolver failure of any kind becomes one runtime_error, and an empty address list counts
    // as unresolved too.
    try {
        checked.addresses = resolver(host);
    } catch (const std::exception&) {
        throw std::runtime_error("无法解析网页地址");
    }
    if (checked.addresses.empty()) {
        throw std::runtime_error("无法解析网页地址");
    }
    // A single forbidden address refuses the whole host, whatever its other addresses are.
    for (const platform::IpAddress& address : checked.addresses) {
        if (is_forbidden_address(address)) {
            throw std::runtime_error("这个网页地址不可访问");
        }
    }
    return checked;
}

}  // namespace web

namespace web {

CheckedUrl normalize(const std::string& url, const HostResolver& resolver) {
    std::string typed = text::trim(url);
    if (typed.empty()) {
        throw std::invalid_argument("请输入网页地址");
    }
    if (typed.find("://") == std::string::npos) {
        typed = "https://" + typed;
    }
    return check_url(typed, resolver);
}

}  // namespace web

std::string _normalize_url(const std::string& url, const HostResolver& resolver) {
    return web::normalize(url, web::system_resolver_or(resolver)).url;
}

std::string _charset(std::string_view content_type) {
    // Each ';'-separated parameter after the media type is examined, and the first whose
    // lower-cased text contains "charset=" wins. For example, `text/html; Charset="GBK"` gives
    // GBK, with the quotes stripped.
    std::size_t start = content_type.find(';');
    while (start != std::string_view::npos) {
        const std::size_t end = content_type.find(';', start + 1);
        const std::string_view part =
            content_type.substr(start + 1, end == std::string_view::npos ? end : end - start - 1);
        if (text::contains(text::to_lower_ascii(part), "charset=")) {
            std::string value = text::trim(part.substr(part.find('=') + 1));
            while (!value.empty() && value.front() == '"') {
                value.erase(0, 1);
            }
            while (!value.empty() && value.back() == '"') {
                value.pop_back();
            }
            // An empty value, as in charset="", falls back to utf-8 like a missing one.
            return value.empty() ? "utf-8" : value;
        }
        start = end;
    }
    return "utf-8";
}

namespace {

// Every invalid sequence becomes U+FFFD. Written as our own callback: ICU's substitution-string
// setter crashes the compound-text converter on close, and any name a server sends can reach here.
void replace_invalid(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                     UConverterCallbackReason reason, UErrorCode* status) {
    if (reason > UCNV_IRREGULAR) {
        return;  // reset, close, clone: nothing to write
    }
    // Unassigned, illegal and irregular input each produce one U+FFFD. Clearing the status lets
    // conversion continue past the bad bytes instead of stopping there.
    static const UChar kReplacement[] = {0xFFFD};
    *status = U_ZERO_ERROR;
    ucnv_cbToUWriteUChars(args, kReplacement, 1, 0, status);
}

}  // namespace

std::string decode_body(std::string_view body, const std::string& charset) {
    // ICU reads a name up to its first NUL; a name with control bytes in it is no charset at all.
    for (const char c : charset) {
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            throw std::runtime_error("网页使用了无法识别的文字编码");
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(
        ucnv_open(charset.c_str(), &status), &ucnv_close);
    if (U_FAILURE(status)) {
        throw std::runtime_error("网页使用了无法识别的文字编码");
    }
    ucnv_setToUCallBack(converter.get(), replace_invalid, nullptr, nullptr, nullptr, &status);
    status = U_ZERO_ERROR;
    // The buffer has room for two UTF-16 units per input byte plus 16. Output that does not fit
    // shows up as a failure status below.
    std::u16string units(body.size() * 2 + 16, u'\0');
    const int32_t length =
        ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()),
                      body.data(), static_cast<int32_t>(body.size()), &status);
    if (U_FAILURE(status)) {
        throw std::runtime_error("网页使用了无法识别的文字编码");
    }
    // `length` counts the units written, without any terminator.
    units.resize(static_cast<std::size_t>(length));
    std::string out;
    out.reserve(units.size() * 2);
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        // A high surrogate followed by a low one combines into one code point. For example, D83D
        // DE00 gives 0x1F600.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        text::append_utf8(out, c);
    }
    return out;
}

WebCheckResult examine_page(const WebResponse& response) {
    // A fetch reads at most MAX_PAGE_BYTES + 1 bytes, so a body longer than the limit means the
    // page itself was too large.
    if (response.body.size() > MAX_PAGE_BYTES) {
        throw std::runtime_error("网页内容过大，暂时无法检查");
    }
    const std::string_view body = response.body;
    // Leading whitespace is skipped, and the next 14 bytes, the length of "<!doctype html", are
    // lower-cased for sniffing.
    const std::size_t start = body.find_first_not_of(" \t\n\r\f\v");
    const std::string head =
        start == std::string_view::npos ? "" : text::to_lower_ascii(body.substr(start, 14));
    // A page is treated as HTML when its Content-Type mentions html, or when its body starts with
    // a doctype or an <html> tag. Real HTML therefore passes even with a missing or wrong header.
    const bool html = text::contains(text::to_lower_ascii(response.content_type), "html") ||
                      head.rfind("<!doctype html", 0) == 0 || head.rfind("<html", 0) == 0;
    if (!html) {
        throw std::runtime_error("这个地址返回的不是网页");
    }
    WebCheckResult result = parse_page(decode_body(response.body, _charset(response.content_type)));
    result.url = response.url;
    // A zero status is reported as 200.
    result.status_code = response.status_code == 0 ? 200 : response.status_code;
    return result;
}

// ordered_json keeps insertion order, so the keys come out in the order written here.
nlohmann::ordered_json WebCheckResult::as_dict() const {
    nlohmann::ordered_json map;
    map["url"] = url;
    map["status_code"] = status_code;
    map["title"] = title;
    map["description"] = description;
    map["language"] = language;
    map["has_mobile_viewport"] = has_mobile_viewport;
    map["form_count"] = form_count;
    map["link_count"] = link_count;
    map["image_count"] = image_count;
    map["images_missing_alt"] = images_missing_alt;
    map["summary"] = summary;
    return map;
}

WebCheckResult check_webpage(const std::string& url, WebOpener opener, HostResolver resolver) {
    resolver = web::system_resolver_or(std::move(resolver));
    web::CheckedUrl target = web::normalize(url, resolver);
    // A supplied opener receives only the normalised address, not the addresses checked above.
    if (opener) {
        return examine_page(opener(target.url));
    }
    // The addresses just checked are the ones connected to: no second lookup.
    return examine_page(web::fetch(std::move(target), resolver));
}

}  // namespace qm
