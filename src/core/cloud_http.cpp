/*
 * Sends the cloud service's JSON requests through libcurl, with a fresh easy handle for each hop.
 * send_cloud_request drives send_hop in a loop because libcurl's own redirect following is off.
 * Before fetching each 3xx target, it checks the target against the scheme, host and port of the
 * first address. cloud_json_request adds the status and JSON checks on top. cloud_base_url and
 * encode_path_segment shape the addresses callers build, and cloud_json_body shapes the payloads
 * they send.
 */
#include "core/cloud_http.h"

#include <curl/curl.h>

#include <mutex>

#include "core/curl_easy.h"
#include "core/feishu_client/url.h"
#include "core/responses_client.h"
#include "core/text.h"

namespace qm {
namespace {

// Counts redirects followed, not requests. Since hops starts at 0, ten redirects are followed and
// the eleventh throws, so at most eleven requests go out.
constexpr int MAX_REDIRECTS = 10;
// Every answer of the service is small; a larger one is refused rather than held in memory.
constexpr std::size_t MAX_ANSWER_BYTES = 16 * 1024 * 1024;

// Per-transfer state handed to both libcurl callbacks through their user pointers. It lives on
// send_hop's stack for the whole easy_perform call.
struct Transfer {
    std::string body;
    bool too_large = false;
    const std::function<bool()>* cancelled = nullptr;
};

// Returning fewer bytes than offered makes libcurl abort with a write error. too_large is set
// first so that send_hop can report the size instead of libcurl's generic text. For example, 16
// MiB already held plus one more byte is refused.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer->body.size() + bytes > MAX_ANSWER_BYTES) {
        transfer->too_large = true;
        return 0;
    }
    transfer->body.append(data, bytes);
    return bytes;
}

// Any nonzero return aborts the transfer. libcurl keeps calling this while no data flows, so a
// cancellation is seen even on a stalled connection.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    return (*transfer->cancelled && (*transfer->cancelled)()) ? 1 : 0;
}

// Scheme and port must match exactly as parsed; only the host ignores ASCII case, so "HOST" and
// "host" count as the same origin.
bool same_origin(const feishu::Url& a, const feishu::Url& b) {
    return a.scheme == b.scheme && text::to_lower_ascii(a.host) == text::to_lower_ascii(b.host) &&
           a.port == b.port;
}

// One request's outcome. send_cloud_request decides from status and redirect_url whether another
// hop follows.
struct Hop {
    int status = 0;
    std::string body;
    std::string redirect_url;  // where a 3xx answer points, absolute
};

Hop send_hop(const CloudRequest& request, const std::string& method, const std::string& url,
             const std::optional<std::string>& body) {
    init_curl_once();
    CurlEasy curl;
    if (!curl.handle)
        throw std::runtime_error("curl_easy_init failed");
    // The bare "Expect:" line stops libcurl from sending Expect: 100-continue with POST bodies, so
    // the body goes out without waiting for the server.
    for (const std::string& line :
         {"X-Device-Token: " + request.device_token, std::string("Content-Type: application/json"),
          std::string("Expect:")}) {
        // slist_append returns null on failure and leaves the old list intact, so curl.headers is
        // only replaced by a non-null result.
        curl_slist* grown = curl::slist_append(curl.headers, line.c_str());
        if (!grown)
            throw std::runtime_error("out of memory");
        curl.headers = grown;
    }
    Transfer transfer;
    transfer.cancelled = &request.cancelled;
    // libcurl treats a 0 ms time-out as no limit, so the value is raised to at least 1 ms. A
    // timeout of 0 thus becomes 1 ms and fails at once instead of waiting forever. The same value
    // bounds both the connect phase and the whole transfer.
    const long timeout_ms = static_cast<long>(std::max<long long>(1, request.timeout.count()));
    const std::string user_agent = std::string("QuenmoralAI/") + QM_VERSION;
    const std::string no_proxy = no_proxy_list();
    CURL* h = curl.handle;
    curl::easy_setopt(h, CURLOPT_URL, url.c_str());
    curl::easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // libcurl must not follow redirects itself, because send_cloud_request checks each target's
    // origin before the token is sent to it.
    curl::easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Our paths are already encoded; "." segments must not be folded away by the client.
    curl::easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // Keeps libcurl from using signals for DNS time-outs, which is required when it runs off the
    // main thread.
    curl::easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl::easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    curl::easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    curl::easy_setopt(h, CURLOPT_HTTPHEADER, curl.headers);
    // libcurl reads the body during the transfer: it lives until then.
    const std::string payload = body.value_or(std::string());
    if (method == "POST") {
        curl::easy_setopt(h, CURLOPT_POST, 1L);
        curl::easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
        curl::easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    } else {
        curl::easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl::easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl::easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl::easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl::easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // libcurl has progress calls off by default. They are turned on only when there is a cancel
    // check to run.
    if (request.cancelled) {
        curl::easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl::easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl::easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    }
    const CURLcode result = curl::easy_perform(h);
    // An oversized body surfaces as a failed perform, so too_large is checked before libcurl's own
    // message is used.
    if (result != CURLE_OK) {
        if (transfer.too_large)
            throw std::runtime_error("云端返回的内容过大");
        throw std::runtime_error(curl::easy_strerror(result));
    }
    Hop hop;
    long status = 0;
    curl::easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    hop.status = static_cast<int>(status);
    hop.body = std::move(transfer.body);
    // Even with following off, libcurl reports the absolute target it would have followed. The
    // pointer stays null when the answer has no Location.
    char* location = nullptr;
    if (curl::easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
        hop.redirect_url = location;
    return hop;
}

}  // namespace

// The message carries only the status, such as "HTTP 404". The body is kept separately for callers
// that read the service's error text.
CloudHttpError::CloudHttpError(int status, std::string body)
    : std::runtime_error("HTTP " + std::to_string(status)),
      status_(status),
      body_(std::move(body)) {}

std::string cloud_base_url(std::string_view cloud_url) {
    std::string base = text::trim(cloud_url);
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    const auto url = feishu::parse_url(base);
    if (!url || (url->scheme != "http" && url->scheme != "https") ||
        base.find_first_of("?#") != std::string::npos)
        throw std::invalid_argument(std::string(CLOUD_URL_INVALID));
    return base;
}

// Only a whole "." or ".." segment has its dots encoded: ".." gives "%2E%2E", while "a..b" keeps
// its dots.
std::string encode_path_segment(std::string_view text) {
    if (text == "." || text == "..")
        return text == "." ? "%2E" : "%2E%2E";
    return feishu::percent_encode(text);
}

// Every hop's target is compared with the origin of request.url, not of the previous hop, so a
// chain of redirects cannot reach another host step by step. A 3xx answer without a Location is
// returned like any other status.
CloudReply send_cloud_request(const CloudRequest& request) {
    const auto origin = feishu::parse_url(request.url);
    if (!origin)
        throw std::invalid_argument(std::string(CLOUD_URL_INVALID));
    std::string method = request.method;
    std::string url = request.url;
    std::optional<std::string> body = request.body;
    for (int hops = 0;; ++hops) {
        Hop hop = send_hop(request, method, url, body);
        const bool redirect = hop.status == 301 || hop.status == 302 || hop.status == 303 ||
                              hop.status == 307 || hop.status == 308;
        if (!redirect || hop.redirect_url.empty())
            return {hop.status, std::move(hop.body)};
        if (hops >= MAX_REDIRECTS)
            throw std::runtime_error("云端重定向次数过多");
        const auto target = feishu::parse_url(hop.redirect_url);
        if (!target || !same_origin(*origin, *target))
            throw std::runtime_error("云端把请求重定向到了其他地址，已拒绝");
        // As browsers do: 307 and 308 repeat the request, the others fetch the target.
        if (hop.status != 307 && hop.status != 308) {
            method = "GET";
            body.reset();
        }
        url = hop.redirect_url;
    }
}

// Parses with exceptions off, so invalid JSON yields a discarded value and the thrown error
// carries this message. An empty body, as with a 204, also counts as not JSON.
nlohmann::json cloud_json_request(const CloudRequest& request) {
    CloudReply reply = send_cloud_request(request);
    if (reply.status < 200 || reply.status > 299)
        throw CloudHttpError(reply.status, std::move(reply.body));
    nlohmann::json answer = nlohmann::json::parse(reply.body, nullptr, false);
    if (answer.is_discarded())
        throw std::runtime_error("云端返回的内容不是 JSON");
    return answer;
}

// Dumps without indentation and with ensure_ascii on. Invalid UTF-8 becomes U+FFFD instead of
// making dump throw.
std::string cloud_json_body(const nlohmann::ordered_json& payload) {
    return payload.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qm
