#pragma once

// A minimal client of an OpenAI-compatible Responses endpoint: one prompt in, the reply's
// text out. Used for the connection test and for translation.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qm {

struct ResponsesResult {
    std::string text;  // trimmed
    long long total_tokens = 0;
};

// Every failure of a request; the message is the user's sentence.
class ResponsesError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The canonical base address (trimmed, no trailing "/" or final "/responses"), or
// std::invalid_argument with the user's sentence. Plain http only to loopback hosts.
std::string normalize_api_base(const std::string& value);

// normalize_api_base(base_url) + "/responses".
std::string responses_url(const std::string& base_url);

// libcurl's no-proxy list: loopback hosts never go through a proxy; other hosts follow the
// usual variables.
std::string no_proxy_list();

class ResponsesClient {
  public:
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{45000};
    static constexpr int DEFAULT_MAX_OUTPUT_TOKENS = 600;
    static constexpr int MIN_OUTPUT_TOKENS = 16;
    static constexpr int MAX_OUTPUT_TOKENS = 4000;

    struct Request {
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::chrono::milliseconds timeout{DEFAULT_TIMEOUT};
    };

    struct Reply {
        int status = 0;
        std::string reason;  // the status line's reason phrase, possibly empty
        std::string body;
    };

    // What a transport throws when no usable reply arrives.
    class TransportError : public std::runtime_error {
      public:
        // `reply_started`: the status line and headers had arrived, the body had not.
        TransportError(const std::string& what, bool reply_started)
            : std::runtime_error(what), reply_started_(reply_started) {}
        bool reply_started() const { return reply_started_; }

      private:
        bool reply_started_;
    };

    // Sends a POST and returns the reply whatever its status (an error reply whose body could
    // not be read comes back without one); throws TransportError.
    using Opener = std::function<Reply(const Request&)>;

    // The platform's HTTP client (libcurl): no redirects, http and https only, loopback never
    // through a proxy, reply bodies capped.
    static Reply default_open(const Request& request);

    // Normalises the address and trims the key; std::invalid_argument for an empty or
    // malformed one. Without an opener, default_open.
    ResponsesClient(const std::string& base_url, const std::string& api_key, Opener opener = {});

    // Blocking. std::invalid_argument for an empty model (nothing is sent), ResponsesError for
    // every failure of the request.
    ResponsesResult complete(const std::string& prompt, const std::string& model,
                             int max_output_tokens = DEFAULT_MAX_OUTPUT_TOKENS) const;

    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    const std::string& base_url() const { return base_url_; }

  private:
    std::string base_url_;
    std::string api_key_;
    Opener opener_;
    std::chrono::milliseconds timeout_{DEFAULT_TIMEOUT};
};

}  // namespace qm
