#pragma once

// The gateway module's server: cpp-httplib parses requests and writes answers, while this
// class owns the connections, so it can bound how many there are, how long a slow client may
// take and how much of a request is read.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>

#include <httplib.h>

#include "core/remote_gateway/http_server.h"
#include "platform/net.h"

namespace qm::gateway {

class RequestStream;

class HttplibServer final : public HttpServer, private httplib::Server {
  public:
    HttplibServer(RequestHandler handler, RefusalHandler refusal, HttpLimits limits);
    ~HttplibServer() override;
    HttplibServer(const HttplibServer&) = delete;
    HttplibServer& operator=(const HttplibServer&) = delete;

    // Binds to `host`:`port` (0 lets the system choose) and returns the bound port.
    // Throws std::runtime_error when the address cannot be bound.
    int bind(const std::string& host, int port) override;

    // Accepts connections until shutdown(); call on the thread that serves.
    void serve() override;
    // Returns once serve() accepts connections, or has ended.
    void wait_until_serving() override;
    // Stops accepting, ends open connections and returns once serve() can return.
    void shutdown() override;

    // The answer, as bytes on the wire, to one request given as bytes; no socket involved.
    std::string answer(std::string_view request_bytes) override;

    // Connections accepted and not yet done with: served plus waiting for a thread.
    std::size_t connections() const override { return connections_; }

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
