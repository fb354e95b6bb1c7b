/*
 * Wraps the Feishu open-platform HTTP API. Every request posts JSON to the configured domain, and
 * every answer must be a JSON object with an integer code, or ApiError is thrown. post obtains a
 * tenant access token from a cache guarded by token_mutex_, fetching a new one when the cache is
 * empty or past its renew time. When the platform answers that the token is invalid or missing,
 * post retries exactly once with a renewed token. send_text builds the text content, which
 * create_message posts to the messages endpoint.
 */
#include "core/feishu_client/api_client.h"

#include <algorithm>
#include <utility>

#include "core/feishu_client/url.h"

namespace qm::feishu {

namespace {

using nlohmann::json;

constexpr const char* TOKEN_PATH = "/open-apis/auth/v3/tenant_access_token/internal";

// With error_handler_t::replace, invalid UTF-8 inside a string is replaced instead of making dump
// throw nlohmann's type_error.
std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

void check_domain(const std::string& domain) {
    const std::optional<Url> url = parse_url(domain);
    // Only a scheme and host (with optional port) are accepted: no path and no trailing slash,
    // because send appends each path directly to the domain.
    if (!url || (url->scheme != "https" && url->scheme != "http") ||
        (url->target != "/" && !url->target.empty()) || domain.back() == '/') {
        throw std::invalid_argument("飞书服务地址无效：" + domain);
    }
    // Plain http is allowed only for a loopback host.
    if (url->scheme == "http" && !is_loopback_host(url->host)) {
        throw std::invalid_argument("飞书服务地址必须使用 https：" + domain);
    }
}

std::string text_content(const std::string& text) {
    return dump(json{{"text", text}});
}

ApiAnswer read_answer(int http_status, const std::string& body) {
    // Parsing without exceptions yields a discarded value on malformed input; that value is not an
    // object, so it takes the same ApiError path.
    json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("code") || !parsed["code"].is_number_integer()) {
        throw ApiError("飞书接口返回内容无法识别（HTTP " + std::to_string(http_status) + "）");
    }
    ApiAnswer answer;
    answer.http_status = http_status;
    answer.code = parsed["code"].get<long long>();
    if (auto msg = parsed.find("msg"); msg != parsed.end() && msg->is_string())
        answer.msg = msg->get<std::string>();
    answer.body = std::move(parsed);
    return answer;
}

ApiClient::ApiClient(AppCredentials credentials, Http http)
    : credentials_(std::move(credentials)),
      http_(http ? std::move(http) : Http(&ResponsesClient::default_open)) {
    check_domain(credentials_.domain);
}

ApiAnswer ApiClient::send(const std::string& path_and_query, const json& body,
                          const std::optional<std::string>& token) {
    ResponsesClient::Request request;
    request.url = credentials_.domain + path_and_query;
    request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    if (token)
        request.headers.emplace_back("Authorization", "Bearer " + *token);
    request.body = dump(body);
    request.timeout = TIMEOUT;
    ResponsesClient::Reply reply;
    try {
        reply = http_(request);
    } catch (const std::exception& e) {
        // The transport's message names the failure, never the request body with the secret.
        throw ApiError(std::string("飞书接口连接失败：") + e.what());
    }
    return read_answer(reply.status, reply.body);
}

std::string ApiClient::fetch_token_locked() {
    // The clock is read before the request is sent.
    const Clock::time_point asked = Clock::now();
    const ApiAnswer answer = send(
        TOKEN_PATH, json{{"app_id", credentials_.app_id}, {"app_secret", credentials_.app_secret}},
        std::nullopt);
    const json& body = answer.body;
    const auto token = body.find("tenant_access_token");
    if (!answer.ok() || token == body.end() || !token->is_string() ||
        token->get<std::string>().empty()) {
        throw ApiError("获取飞书访问凭证失败：" + std::to_string(answer.code) + " " + answer.msg);
    }
    long long expire = 0;
    // A missing or negative expire counts as 0, so the renew time is the asking time less
    // TOKEN_MARGIN.
    if (auto e = body.find("expire"); e != body.end() && e->is_number_integer())
        expire = e->get<long long>();
    token_ = token->get<std::string>();
    // Counted from when it was asked for, so a slow answer never makes it look younger.
    token_renew_at_ = asked + std::chrono::seconds(std::max<long long>(0, expire)) - TOKEN_MARGIN;
    return token_;
}

std::string ApiClient::tenant_access_token() {
    std::lock_guard lock(token_mutex_);
    // A cached token is reused until its renew time; the lock makes concurrent callers share a
    // single fetch.
    if (!token_.empty() && Clock::now() < token_renew_at_)
        return token_;
    return fetch_token_locked();
}

ApiAnswer ApiClient::post(const std::string& path_and_query, const json& body) {
    const std::string used = tenant_access_token();
    ApiAnswer answer = send(path_and_query, body, used);
    if (answer.code != TOKEN_INVALID_CODE && answer.code != TOKEN_MISSING_CODE)
        return answer;
    std::string renewed;
    {
        std::lock_guard lock(token_mutex_);
        // Another thread may have renewed it meanwhile; then that one is used.
        renewed = token_ == used || token_.empty() ? fetch_token_locked() : token_;
    }
    // The second answer is returned whatever its code; there is no further retry.
    return send(path_and_query, body, renewed);
}

ApiAnswer ApiClient::create_message(const std::string& receive_id_type,
                                    const std::string& receive_id, const std::string& msg_type,
                                    const std::string& content) {
    // The id type goes into the query string, so it is percent-encoded; the other fields travel in
    // the JSON body.
    return post("/open-apis/im/v1/messages?receive_id_type=" + percent_encode(receive_id_type),
                json{{"receive_id", receive_id}, {"msg_type", msg_type}, {"content", content}});
}

ApiAnswer ApiClient::send_text(const std::string& chat_id, const std::string& text) {
    return create_message("chat_id", chat_id, "text", text_content(text));
}

}  // namespace qm::feishu
