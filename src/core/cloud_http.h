#pragma once

// The cloud service's HTTP transport: one JSON request with the device token, redirects
// followed only within the address's own scheme, host and port, since libcurl would hand
// our custom headers (the token) to any host a redirect names.

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm {

inline constexpr std::string_view CLOUD_URL_INVALID =
    "云端地址无效，请填写以 http:// 或 https:// 开头、带主机名的地址";

// The service answered with a status outside 200 to 299; `body` is what it sent.
class CloudHttpError : public std::runtime_error {
  public:
    CloudHttpError(int status, std::string body);
    int status() const { return status_; }
    const std::string& body() const { return body_; }

  private:
    int status_;
    std::string body_;
};

// The base URL requests go to: trailing "/" removed. std::invalid_argument with
// CLOUD_URL_INVALID unless it is http or https with a host, without user info, query or
// fragment.
std::string cloud_base_url(std::string_view cloud_url);

// Every character but ASCII letters, digits, "_", ".", "-" and "~" as %XX of its UTF-8 bytes;
// a whole "." or ".." also has its dots encoded, so it never walks out of its route.
std::string encode_path_segment(std::string_view text);

struct CloudRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::string device_token;
    std::optional<std::string> body;  // nullopt: no body at all
    std::chrono::milliseconds timeout{30000};
    // Asked while the transfer runs; true ends it at once as a failure.
    std::function<bool()> cancelled;
};

struct CloudReply {
    int status = 0;
    std::string body;
};

// Sends the request. Network failures, redirects to another origin and cancellation throw
// std::runtime_error; any final status is returned.
CloudReply send_cloud_request(const CloudRequest& request);

// Sends the request and reads a success answer as JSON: CloudHttpError for a failure status,
// std::runtime_error for an answer that is not JSON.
nlohmann::json cloud_json_request(const CloudRequest& request);

// A payload as the service reads it: JSON with non-ASCII characters as \u escapes; invalid
// UTF-8 replaced rather than refused.
std::string cloud_json_body(const nlohmann::ordered_json& payload);

}  // namespace qm
