/*
 * Sends one prompt to a Responses-style HTTP endpoint and turns the reply into text and a token
 * count. normalize_api_base checks and trims the configured address, and the constructor keeps it
 * with the trimmed key and an opener, which defaults to default_open. default_open uses libcurl,
 * with on_header and on_body filling a shared Transfer. complete builds the JSON body, calls the
 * opener, and maps transport failures and non-2xx statuses to ResponsesError, using error_detail
 * for the latter. For a 2xx reply it parses the body and takes the text from extract_text and the
 * usage from token_count, and any message built from a reply has the key masked.
 */
#include "core/responses_client.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "core/curl_easy.h"
#include "core/text.h"
#include "platform/process.h"

namespace qm {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// User-facing messages, thrown as std::invalid_argument for bad input or as ResponsesError text
// for failed calls.
constexpr const char* EMPTY_ADDRESS = "请输入 API 地址";
constexpr const char* BAD_ADDRESS = "API 地址格式不正确";
constexpr const char* NEEDS_HTTPS = "公网 API 地址必须使用 HTTPS";
constexpr const char* EMPTY_KEY = "请输入 API Key";
constexpr const char* BAD_KEY = "API Key 格式不正确";
constexpr const char* NO_MODEL = "请先选择 Codex 模型";
constexpr const char* HTTP_FAILED = "API 连接失败：";
constexpr const char* NO_CONNECTION = "无法连接 API 地址，请检查网络和地址";
constexpr const char* UNREADABLE = "API 返回内容无法识别";
constexpr const char* NO_TEXT = "API 已连接，但没有返回可用文字";

// A reply this large is no answer to one prompt.
constexpr std::size_t MAX_REPLY_BYTES = 16 * 1024 * 1024;

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void strip_trailing_slashes(std::string& value) {
    while (!value.empty() && value.back() == '/') {
        value.pop_back();
    }
}

// Empty text counts as not digits, so an address ending in a bare colon is rejected as a bad port.
bool all_digits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Text of a reply member as a person would read it: strings as they are, null and empty
// containers as nothing, anything else in its JSON form.
std::string member_text(const json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        return {};
    }
    if (found->is_string()) {
        return found->get<std::string>();
    }
    if ((found->is_object() || found->is_array()) && found->empty()) {
        return {};
    }
    // The replace handler keeps invalid UTF-8 inside a string from throwing; a number member 42
    // comes back as "42".
    return found->dump(-1, ' ', false, json::error_handler_t::replace);
}

// Whitespace-only strings count as no text, so extract_text moves on to the output array instead
// of returning blanks.
bool has_visible_text(const json& value) {
    return value.is_string() && !text::trim(value.get_ref<const std::string&>()).empty();
}

// A missing or unusable count is 0, and a float is truncated. A digit string is parsed only below
// 19 characters, which keeps std::stoll within long long, so "123" gives 123.
long long token_count(const json& usage, const char* name) {
    const auto found = usage.find(name);
    if (found == usage.end()) {
        return 0;
    }
    if (found->is_number_integer() || found->is_number_unsigned()) {
        return found->get<long long>();
    }
    if (found->is_number_float()) {
        return static_cast<long long>(found->get<double>());
    }
    if (found->is_string() && all_digits(found->get_ref<const std::string&>()) &&
        found->get_ref<const std::string&>().size() < 19) {
        return std::stoll(found->get<std::string>());
    }
    return 0;
}

// A visible output_text wins. Otherwise every visible text of output[].content[] is joined with
// newlines, so two items holding "a" and "b" give "a\nb". Non-object entries are skipped.
std::string extract_text(const json& reply) {
    if (const auto found = reply.find("output_text");
        found != reply.end() && has_visible_text(*found)) {
        return found->get<std::string>();
    }
    std::vector<std::string> pieces;
    const auto output = reply.find("output");
    if (output == reply.end() || !output->is_array()) {
        return {};
    }
    for (const json& item : *output) {
        if (!item.is_object())
            continue;
        const auto content = item.find("content");
        if (content == item.end() || !content->is_array())
            continue;
        for (const json& element : *content) {
            if (!element.is_object())
                continue;
            const auto piece = element.find("text");
            if (piece != element.end() && has_visible_text(*piece)) {
                pieces.push_back(piece->get<std::string>());
            }
        }
    }
    return text::join(pieces, "\n");
}

// Falls back to the numeric status, for example "502", when the status line had no reason phrase.
std::string reason_or_code(const ResponsesClient::Reply& reply) {
    return reply.reason.empty() ? std::to_string(reply.status) : reply.reason;
}

// Order of preference: error.message, then error as text, then a top-level message, then the
// reason or code. The body is sanitised first so invalid UTF-8 alone does not defeat parsing. An
// error object with an empty message falls back to the reason, not to the top-level message.
std::string error_detail(const ResponsesClient::Reply& reply) {
    const json parsed = json::parse(text::sanitize_utf8(reply.body), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return reason_or_code(reply);
    }
    const auto error = parsed.find("error");
    if (error != parsed.end() && error->is_object()) {
        std::string message = member_text(*error, "message");
        return message.empty() ? reason_or_code(reply) : message;
    }
    std::string detail = member_text(parsed, "error");
    if (detail.empty())
        detail = member_text(parsed, "message");
    return detail.empty() ? reason_or_code(reply) : detail;
}

// ---- libcurl transport ----

struct Transfer {
    ResponsesClient::Reply reply;
    bool headers_done = false;
    bool too_large = false;
};

// The reason is everything after the second space, so "HTTP/1.1 502 Bad Gateway\r\n" gives "Bad
// Gateway" and "HTTP/2 200\r\n" gives an empty reason. Returning the full size lets curl continue.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        // "HTTP/1.1 502 Bad Gateway": a new status line starts a new header block.
        transfer->headers_done = false;
        const std::size_t first = line.find(' ');
        const std::size_t second =
            first == std::string_view::npos ? first : line.find(' ', first + 1);
        std::string reason =
            second == std::string_view::npos ? std::string() : std::string(line.substr(second + 1));
        while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) {
            reason.pop_back();
        }
        transfer->reply.reason = text::trim(text::sanitize_utf8(reason));
    } else if (line == "\r\n" || line == "\n") {
        // End of a header block (an interim 1xx block is followed by the real one).
        transfer->headers_done = true;
    }
    return size * count;
}

// The cap is checked before appending, so the body never exceeds MAX_REPLY_BYTES. Returning 0
// makes curl abort with a write error, and too_large records why.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    if (transfer->reply.body.size() + bytes > MAX_REPLY_BYTES) {
        transfer->too_large = true;
        return 0;
    }
    transfer->reply.body.append(data, bytes);
    return bytes;
}

}  // namespace

std::string normalize_api_base(const std::string& value) {
    std::string base = text::trim(value);
    strip_trailing_slashes(base);
    if (base.empty()) {
        throw std::invalid_argument(EMPTY_ADDRESS);
    }
    // Runs after trimming, so any space inside the address is rejected too.
    for (unsigned char c : base) {
        if (c <= 0x20 || c == 0x7f) {
            throw std::invalid_argument(BAD_ADDRESS);
        }
    }
    const std::size_t scheme_end = base.find("://");
    if (scheme_end == std::string::npos) {
        throw std::invalid_argument(BAD_ADDRESS);
    }
    const std::string scheme = text::to_lower_ascii(base.substr(0, scheme_end));
    if (scheme != "http" && scheme != "https") {
        throw std::invalid_argument(BAD_ADDRESS);
    }
    // A query or fragment cannot take the "/responses" path after it.
    if (base.find_first_of("?#") != std::string::npos) {
        throw std::invalid_argument(BAD_ADDRESS);
    }
    const std::size_t authority_start = scheme_end + 3;
    // The authority ends at the first slash after "://", or at the end when there is no path.
    const std::size_t authority_end = std::min(base.find('/', authority_start), base.size());
    const std::string authority = base.substr(authority_start, authority_end - authority_start);
    // Credentials in the address would end up in config.toml and the settings in clear.
    if (authority.find('@') != std::string::npos) {
        throw std::invalid_argument(BAD_ADDRESS);
    }
    std::string host;
    std::string port;
    bool has_port = false;
    // Bracketed IPv6: the host excludes the brackets, so "[::1]" matches "::1" in the loopback
    // test below.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos) {
            throw std::invalid_argument(BAD_ADDRESS);
        }
        host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                throw std::invalid_argument(BAD_ADDRESS);
            has_port = true;
            port = after.substr(1);
        }
    } else {
        // The first colon splits host from port, so an unbracketed "::1" leaves an empty host and
        // is rejected.
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            has_port = true;
            port = authority.substr(colon + 1);
        }
    }
    // all_digits and the length limit run before std::stoi, so stoi never throws; "0" and "70000"
    // fail the range test.
    if (host.empty() || (has_port && (!all_digits(port) || port.size() > 5 || std::stoi(port) < 1 ||
                                      std::stoi(port) > 65535))) {
        throw std::invalid_argument(BAD_ADDRESS);
    }
    // Plain http is allowed only for the three loopback spellings.
    if (scheme == "http") {
        const std::string lowered = text::to_lower_ascii(host);
        if (lowered != "::1" && lowered != "127.0.0.1" && lowered != "localhost") {
            throw std::invalid_argument(NEEDS_HTTPS);
        }
    }
    const std::string path = base.substr(authority_end);
    // Only the path part is examined. Dropping "/responses" keeps responses_url and complete from
    // doubling it.
    if (ends_with(path, "/responses")) {
        base.resize(base.size() - std::string_view("/responses").size());
    }
    strip_trailing_slashes(base);
    return base;
}

std::string no_proxy_list() {
    std::string list = "127.0.0.1,localhost,::1";
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        if (auto value = platform::get_env(name); value && !value->empty()) {
            // "*" means every host, but only as the whole list: it would be lost in ours.
            if (text::trim(*value) == "*") {
                return "*";
            }
            list = *value + "," + list;
            break;
        }
    }
    return list;
}

std::string responses_url(const std::string& base_url) {
    return normalize_api_base(base_url) + "/responses";
}

ResponsesClient::Reply ResponsesClient::default_open(const Request& request) {
    init_curl_once();
    CurlEasy curl;
    if (!curl.handle) {
        throw TransportError("curl_easy_init failed", false);
    }
    Transfer transfer;
    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        curl_slist* grown = curl::slist_append(curl.headers, line.c_str());
        if (!grown)
            throw TransportError("out of memory", false);
        curl.headers = grown;
    }
    // No "Expect: 100-continue" round trip before the body.
    curl.headers = curl::slist_append(curl.headers, "Expect:");
    const std::string no_proxy = no_proxy_list();
    const std::string user_agent = std::string("QuenmoralAI/") + QM_VERSION;
    // Clamped to at least 1 ms because curl treats 0 as no timeout at all.
    const long timeout_ms = static_cast<long>(std::max<long long>(1, request.timeout.count()));
    CURL* h = curl.handle;
    curl::easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Only HTTP(S), and redirects are not followed, so a 3xx reaches complete as a failed status.
    curl::easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl::easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Without signals, timeouts cannot interrupt other threads through SIGALRM.
    curl::easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl::easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
    curl::easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
    curl::easy_setopt(h, CURLOPT_POST, 1L);
    // curl does not copy POSTFIELDS; request.body must stay alive until easy_perform returns,
    // which the const reference guarantees here.
    curl::easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl::easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl::easy_setopt(h, CURLOPT_HTTPHEADER, curl.headers);
    curl::easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl::easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl::easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl::easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl::easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl::easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    const CURLcode result = curl::easy_perform(h);
    long status = 0;
    curl::easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Failure after a final error status returns that status with an empty body, so complete
    // reports the HTTP failure with the reason phrase. Any other failure throws TransportError,
    // flagged when the reply had started or grew too large, and complete maps that flag to the
    // unreadable message.
    if (result != CURLE_OK) {
        // Headers of a final (non-1xx) reply had arrived: the body is what failed.
        const bool started = transfer.headers_done && status >= 200;
        if (started && status >= 300) {
            // An error reply stays that error when its body cannot be read; without the body
            // its detail is the reason phrase.
            transfer.reply.status = static_cast<int>(status);
            transfer.reply.body.clear();
            return std::move(transfer.reply);
        }
        throw TransportError(curl::easy_strerror(result), started || transfer.too_large);
    }
    transfer.reply.status = static_cast<int>(status);
    return std::move(transfer.reply);
}

// normalize_api_base may throw std::invalid_argument before the key is checked; an empty opener
// falls back to default_open.
ResponsesClient::ResponsesClient(const std::string& base_url, const std::string& api_key,
                                 Opener opener)
    : base_url_(normalize_api_base(base_url)),
      api_key_(text::trim(api_key)),
      opener_(opener ? std::move(opener) : Opener(&ResponsesClient::default_open)) {
    if (api_key_.empty()) {
        throw std::invalid_argument(EMPTY_KEY);
    }
    // A line break in the key would forge request headers.
    for (unsigned char c : api_key_) {
        if (c < 0x20 || c == 0x7f) {
            throw std::invalid_argument(BAD_KEY);
        }
    }
}

ResponsesResult ResponsesClient::complete(const std::string& prompt, const std::string& model,
                                          int max_output_tokens) const {
    const std::string model_name = text::trim(model);
    if (model_name.empty()) {
        throw std::invalid_argument(NO_MODEL);
    }
    // Clamps into the range MIN_OUTPUT_TOKENS to MAX_OUTPUT_TOKENS; a request for 0 becomes
    // MIN_OUTPUT_TOKENS.
    const int limit = std::max(MIN_OUTPUT_TOKENS, std::min(max_output_tokens, MAX_OUTPUT_TOKENS));
    ordered_json body = ordered_json::object();
    body["model"] = model_name;
    body["input"] = prompt;
    body["max_output_tokens"] = limit;

    Request request;
    request.url = base_url_ + "/responses";
    request.headers = {{"Authorization", "Bearer " + api_key_},
                       {"Content-Type", "application/json"},
                       {"Accept", "application/json"}};
    // ordered_json keeps the model, input, max_output_tokens order; the replace handler keeps an
    // invalid UTF-8 prompt from throwing.
    request.body = body.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    request.timeout = timeout_;

    // Whatever an endpoint echoes back, the key never reaches a message.
    const auto without_key = [this](const std::string& message) {
        return text::replace_all(message, api_key_, "***");
    };

    Reply reply;
    // Catch order matters: TransportError is mapped by its flag, a ResponsesError from a custom
    // opener passes unchanged, and any other std::exception becomes the no-connection message.
    try {
        reply = opener_(request);
    } catch (const TransportError& error) {
        throw ResponsesError(error.reply_started() ? UNREADABLE : NO_CONNECTION);
    } catch (const ResponsesError&) {
        throw;
    } catch (const std::exception&) {
        throw ResponsesError(NO_CONNECTION);
    }
    // Anything outside 2xx fails here, including 3xx, because redirects are not followed.
    if (reply.status < 200 || reply.status >= 300) {
        throw ResponsesError(without_key(std::string(HTTP_FAILED) + error_detail(reply)));
    }
    // Unlike error_detail, a successful body with invalid UTF-8 is refused rather than sanitised.
    if (!text::is_valid_utf8(reply.body)) {
        throw ResponsesError(UNREADABLE);
    }
    const json parsed = json::parse(reply.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        throw ResponsesError(UNREADABLE);
    }
    const std::string answer = text::trim(extract_text(parsed));
    if (answer.empty()) {
        throw ResponsesError(NO_TEXT);
    }
    ResponsesResult result;
    result.text = answer;
    // total_tokens is preferred. When it is 0 or missing, input_tokens plus output_tokens is used,
    // and without a usage object the result keeps its default count.
    if (const auto usage = parsed.find("usage"); usage != parsed.end() && usage->is_object()) {
        result.total_tokens = token_count(*usage, "total_tokens");
        if (result.total_tokens == 0) {
            result.total_tokens =
                token_count(*usage, "input_tokens") + token_count(*usage, "output_tokens");
        }
    }
    return result;
}

}  // namespace qm
