#pragma once

// The gateway's HTTP server: cpp-httplib parses requests and writes answers, while this class
// owns the connections, so it can bound how many there are, how long a slow client may take
// and how much of a request is read.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <httplib.h>

#include "platform/net.h"

namespace qm::gateway {

struct HttpRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::optional<std::string> authorization;
    std::optional<std::string> content_length;
};

struct HttpReply {
    int status = 200;
    std::string content_type;
    std::string body;
};

// Returns exactly `length` bytes of the request body, or throws std::runtime_error when the
// client ends or stalls first.
using BodyReader = std::function<std::string(std::size_t length)>;

// Answers one request. Called on a connection's own thread; must not throw.
using RequestHandler = std::function<HttpReply(const HttpRequest&, const BodyReader&)>;

// Answers requests the HTTP library itself refuses (bad request line or headers, a target
// too long), with whatever of the request it could read.
using RefusalHandler = std::function<HttpReply(const HttpRequest&)>;

struct HttpLimits {
    std::chrono::milliseconds read_timeout{10000};
    std::chrono::milliseconds write_timeout{10000};
    std::size_t workers = 16;                // connections served at once
    std::size_t max_connections = 64;        // served and waiting; more are turned away at once
    std::size_t max_head_bytes = 64 * 1024;  // request line and headers together
};

class RequestStream;

class HttpServer : private httplib::Server {
  public:
    HttpServer(RequestHandler handler, RefusalHandler refusal, HttpLimits limits);
    ~HttpServer() override;
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds to `host`:`port` (0 lets the system choose) and returns the bound port.
    // Throws std::runtime_error when the address cannot be bound.
    int bind(const std::string& host, int port);

    // Accepts connections until shutdown(); call on the thread that serves.
    void serve();
    // Returns once serve() accepts connections, or has ended.
    void wait_until_serving();
    // Stops accepting, ends open connections and returns once serve() can return.
    void shutdown();

    // The answer, as bytes on the wire, to one request given as bytes; no socket involved.
    std::string answer(std::string_view request_bytes);

    // Connections accepted and not yet done with: served plus waiting for a thread.
    std::size_t connections() const { return connections_; }

  private:
    bool process_and_close_socket(socket_t sock) override;
    void serve_stream(RequestStream& stream);
    void turn_away(platform::SocketHandle socket);
    void finish(platform::SocketHandle socket);

    RequestHandler handler_;
    RefusalHandler refusal_;
    HttpLimits limits_;

    std::mutex mutex_;
    std::condition_variable serving_changed_;
    bool serving_ = false;
    bool serve_ended_ = false;
    bool stopping_ = false;
    std::set<platform::SocketHandle> open_;    // sockets being served; closed only after removal
    std::atomic<std::size_t> connections_{0};  // kept by the worker pool, which serve() owns
};

}  // namespace qm::gateway
