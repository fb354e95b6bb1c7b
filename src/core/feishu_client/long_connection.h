#pragma once

// Feishu's long connection for events: the endpoint request, then a WebSocket (wss with the
// certificate checked; plain ws only to loopback hosts, which tests use), pings, acks and the
// platform's reconnect rules. Knows nothing of what the events mean.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/feishu_client/api_client.h"
#include "core/feishu_client/protocol.h"

namespace qm::feishu {

// Endpoint answers that are worth asking again: system busy, internal error.
inline constexpr long long ENDPOINT_BUSY_CODE = 1;
inline constexpr long long ENDPOINT_INTERNAL_CODE = 1000040343;

class LongConnection {
  public:
    using EventHandler = FrameHandler::EventHandler;
    using Log = FrameHandler::Log;

    struct Options {
        // Connecting, the TLS and WebSocket handshakes and the endpoint request each.
        std::chrono::milliseconds timeout{15000};
        // Extra certificate authorities to trust (a PEM file); the system's are always used.
        std::string ca_file;
        // Timing until the platform sends its own (the SDKs' defaults).
        ClientConfig initial_config;
    };

    // `on_event` runs on the thread that called run(); it must be quick, as the ack waits for
    // it and the platform pushes an event again when its ack is late. std::invalid_argument for
    // a bad domain.
    LongConnection(AppCredentials credentials, EventHandler on_event, Log log);
    LongConnection(AppCredentials credentials, EventHandler on_event, Log log, Options options);
    ~LongConnection();
    LongConnection(const LongConnection&) = delete;
    LongConnection& operator=(const LongConnection&) = delete;

    // Connects and serves until stop(), or until the platform refuses the app or the reconnect
    // attempts run out (both logged). Never throws.
    void run();

    // From any thread: run() returns at once and the connection is dropped. Final: a later
    // run() returns at once too.
    void stop();

    // The connection itself, with its TLS and WebSocket libraries, lives in a module loaded
    // when the first connection is made (feishu_connection_module.h).
    class Engine {
      public:
        virtual ~Engine() = default;
        virtual void run() = 0;
        virtual void stop() = 0;
    };

  private:
    std::unique_ptr<Engine> engine_;
};

}  // namespace qm::feishu
