#pragma once

// The gateway's HTTP server: requests in, answers out, with bounds on connections, slow clients
// and request sizes.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/modules.h"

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

// Serves the gateway's requests on its own connection threads. Made by make_http_server.
class HttpServer {
  public:
    virtual ~HttpServer() = default;

    // Binds to `host`:`port` (0 lets the system choose) and returns the bound port.
    // Throws std::runtime_error when the address cannot be bound.
    virtual int bind(const std::string& host, int port) = 0;

    // Accepts connections until shutdown(); call on the thread that serves.
    virtual void serve() = 0;
    // Returns once serve() accepts connections, or has ended.
    virtual void wait_until_serving() = 0;
    // Stops accepting, ends open connections and returns once serve() can return.
    virtual void shutdown() = 0;

    // The answer, as bytes on the wire, to one request given as bytes; no socket involved.
    virtual std::string answer(std::string_view request_bytes) = 0;

    // Connections accepted and not yet done with: served plus waiting for a thread.
    virtual std::size_t connections() const = 0;
};

// The server lives in the gateway module with the HTTP library (and the TLS libraries behind
// it), loaded when the first server is made. Throws std::runtime_error when the module is
// missing.
std::unique_ptr<HttpServer> make_http_server(RequestHandler handler, RefusalHandler refusal,
                                             HttpLimits limits);

struct ServerModuleApi {
    modules::TableHead head;
    std::unique_ptr<HttpServer> (*make)(RequestHandler handler, RefusalHandler refusal,
                                        HttpLimits limits);
};
inline constexpr int kServerModuleVersion = 1;
inline constexpr const char* kServerModuleEntry = "qm_gateway_module_api";

}  // namespace qm::gateway
