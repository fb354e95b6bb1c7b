#pragma once

// Our client of Feishu's server API (there is no official C++ SDK): the tenant access token,
// the long connection's endpoint request and IM v1 message create. It knows nothing of tasks.
// One client serves several threads.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "core/responses_client.h"

namespace qm::feishu {

inline constexpr const char* DEFAULT_DOMAIN = "https://open.feishu.cn";

// Answers that say the bearer token is missing or no longer valid.
inline constexpr long long TOKEN_MISSING_CODE = 99991661;
inline constexpr long long TOKEN_INVALID_CODE = 99991663;

// No usable answer: the platform could not be reached, or its answer is no {code, msg} JSON.
class ApiError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Every answer of the server API is {code, msg, ...}; code 0 is success, whatever the HTTP
// status says.
struct ApiAnswer {
    int http_status = 0;
    long long code = 0;
    std::string msg;
    nlohmann::json body;

    bool ok() const { return code == 0; }
};

// Where the platform is and who the app is. `domain` is the base address without a trailing
// slash; plain http only for loopback hosts (tests).
struct AppCredentials {
    std::string domain = DEFAULT_DOMAIN;
    std::string app_id;
    std::string app_secret;
};

// std::invalid_argument unless the address is https, or http to a loopback host.
void check_domain(const std::string& domain);

class ApiClient {
  public:
    using Http = ResponsesClient::Opener;
    using Clock = std::chrono::steady_clock;

    // Tokens are renewed this long before the platform says they expire.
    static constexpr std::chrono::seconds TOKEN_MARGIN{180};
    static constexpr std::chrono::milliseconds TIMEOUT{15000};

    // std::invalid_argument for a bad domain. Without `http`, libcurl.
    explicit ApiClient(AppCredentials credentials, Http http = {});

    const std::string& app_id() const { return credentials_.app_id; }
    const std::string& domain() const { return credentials_.domain; }

    // The cached token, fetched anew when absent or about to expire. ApiError when none can be
    // had; its message carries the platform's code and msg, never the secret.
    std::string tenant_access_token();

    // POST with the tenant token as bearer. An answer that calls the token invalid renews it
    // and repeats the call once. ApiError when no {code, msg} answer arrives.
    ApiAnswer post(const std::string& path_and_query, const nlohmann::json& body);

    // IM v1 message create; `content` is the serialized JSON of the message.
    ApiAnswer create_message(const std::string& receive_id_type, const std::string& receive_id,
                             const std::string& msg_type, const std::string& content);

    // A text message into a chat: content {"text": text}, non-ASCII written as it is.
    ApiAnswer send_text(const std::string& chat_id, const std::string& text);

  private:
    ApiAnswer send(const std::string& path_and_query, const nlohmann::json& body,
                   const std::optional<std::string>& token);
    std::string fetch_token_locked();

    AppCredentials credentials_;
    Http http_;

    std::mutex token_mutex_;  // guards the two below; held across a fetch so only one runs
    std::string token_;
    Clock::time_point token_renew_at_{};
};

// The JSON text of a message's content, with invalid UTF-8 replaced rather than thrown on.
std::string text_content(const std::string& text);

// `{code, msg}` of a body, or ApiError naming the HTTP status when it is none.
ApiAnswer read_answer(int http_status, const std::string& body);

}  // namespace qm::feishu
