// The page checker's HTTP client: one libcurl transfer per hop, redirects followed here so
// that every target passes the same checks as the typed address, and each connection pinned
// to the addresses that passed.

#include <stdexcept>

#include "core/curl_easy.h"
#include "core/text.h"
#include "core/web_checker.h"
#include "core/web_checker/url.h"

namespace qm {

namespace {

constexpr int kMaxRedirects = 10;
constexpr const char* kUnreachable = "无法打开网页，请检查地址和网络";

struct Transfer {
    CURL* handle = nullptr;
    std::string body;
    bool too_large = false;
    bool redirect = false;  // a redirect's body is not needed
    bool headers_done = false;
    std::vector<std::string> allowed;  // addresses this hop may connect to
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->redirect) {
        return n;
    }
    // One byte past the limit proves the page is too large.
    const size_t room = MAX_PAGE_BYTES + 1 - t->body.size();
    t->body.append(data, std::min(n, room));
    if (n > room || t->body.size() > MAX_PAGE_BYTES) {
        t->too_large = true;
        return 0;
    }
    return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (n == 2 && data[0] == '\r' && data[1] == '\n') {
        long status = 0;
        curl::easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
        t->headers_done = true;
        t->redirect =
            status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    }
    return n;
}

// Called once connected, before the request is sent: a last look at the address in use.
int on_connected(void* user, char* primary_ip, char*, int, int) {
    const auto* t = static_cast<const Transfer*>(user);
    const auto connected = platform::parse_ip(primary_ip ? primary_ip : "");
    for (const std::string& allowed : t->allowed) {
        if (connected && platform::parse_ip(allowed) == connected) {
            return CURL_PREREQFUNC_OK;
        }
    }
    return CURL_PREREQFUNC_ABORT;
}

struct Hop {
    int status = 0;
    std::string content_type;
    std::string location;  // absolute; empty without a redirect
    std::string body;
};

Hop fetch_once(const web::CheckedUrl& target) {
    init_curl_once();
    Transfer transfer;
    transfer.handle = curl::easy_init();
    if (transfer.handle == nullptr) {
        throw std::runtime_error(kUnreachable);
    }
    struct Cleanup {
        Transfer& t;
        curl_slist* headers = nullptr;
        curl_slist* pins = nullptr;
        ~Cleanup() {
            curl::slist_free_all(headers);
            curl::slist_free_all(pins);
            curl::easy_cleanup(t.handle);
        }
    } cleanup{transfer};

    // Resolve once, connect only there: a second lookup could answer differently.
    std::string pin = target.host + ":" + std::to_string(target.port) + ":";
    for (std::size_t i = 0; i < target.addresses.size(); ++i) {
        const platform::IpAddress& address = target.addresses[i];
        transfer.allowed.push_back(address.text());
        if (i > 0) {
            pin += ',';
        }
        pin += address.v6 ? '[' + address.text() + ']' : address.text();
    }
    // An address literal is connected to as it is; only names are pinned.
    if (!platform::parse_ip(target.host)) {
        cleanup.pins = curl::slist_append(nullptr, pin.c_str());
    }
    cleanup.headers =
        curl::slist_append(nullptr, (std::string("Accept: ") + WEB_CHECKER_ACCEPT).c_str());

    CURL* h = transfer.handle;
    curl::easy_setopt(h, CURLOPT_URL, target.url.c_str());
    curl::easy_setopt(h, CURLOPT_RESOLVE, cleanup.pins);
    curl::easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl::easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy would make the connection somewhere else than the checked addresses.
    curl::easy_setopt(h, CURLOPT_PROXY, "");
    curl::easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl::easy_setopt(h, CURLOPT_USERAGENT, WEB_CHECKER_USER_AGENT);
    curl::easy_setopt(h, CURLOPT_HTTPHEADER, cleanup.headers);
    curl::easy_setopt(h, CURLOPT_CONNECTTIMEOUT, WEB_CHECKER_TIMEOUT_SECONDS);
    // No byte for 20 s in a row ends the read.
    curl::easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl::easy_setopt(h, CURLOPT_LOW_SPEED_TIME, WEB_CHECKER_TIMEOUT_SECONDS);
    curl::easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl::easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl::easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl::easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl::easy_setopt(h, CURLOPT_PREREQFUNCTION, on_connected);
    curl::easy_setopt(h, CURLOPT_PREREQDATA, &transfer);

    const CURLcode result = curl::easy_perform(h);
    if (transfer.too_large) {
        throw std::runtime_error("网页内容过大，暂时无法检查");
    }
    if (result != CURLE_OK) {
        if (!transfer.headers_done) {
            throw std::runtime_error(kUnreachable);
        }
        if (result == CURLE_OPERATION_TIMEDOUT) {
            throw std::runtime_error("网页读取超时，请稍后重试");
        }
        throw std::runtime_error("网页没有完整传回，请稍后重试");
    }
    Hop hop;
    long status = 0;
    curl::easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    hop.status = static_cast<int>(status);
    const char* content_type = nullptr;
    curl::easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type);
    hop.content_type = content_type ? content_type : "";
    if (transfer.redirect) {
        const char* location = nullptr;
        curl::easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
        hop.location = location ? location : "";
    }
    hop.body = std::move(transfer.body);
    return hop;
}

}  // namespace

namespace web {

WebResponse fetch(CheckedUrl target, const HostResolver& resolver) {
    for (int redirects = 0;; ++redirects) {
        Hop hop = fetch_once(target);
        if (!hop.location.empty()) {
            if (redirects == kMaxRedirects) {
                throw std::runtime_error("网页返回错误：" + std::to_string(hop.status));
            }
            target = check_url(hop.location, resolver);
            continue;
        }
        if (hop.status != 0 && (hop.status < 200 || hop.status > 299)) {
            throw std::runtime_error("网页返回错误：" + std::to_string(hop.status));
        }
        return WebResponse{target.url, hop.status == 0 ? 200 : hop.status,
                           std::move(hop.content_type), std::move(hop.body)};
    }
}

}  // namespace web

WebOpener http_opener(HostResolver given) {
    const HostResolver resolver = web::system_resolver_or(std::move(given));
    return [resolver](const std::string& url) {
        return web::fetch(web::check_url(url, resolver), resolver);
    };
}

}  // namespace qm
