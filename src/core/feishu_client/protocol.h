#pragma once

// What the long connection says and answers, without any I/O: pings, pong configuration,
// events joined from their fragments, and acks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/feishu_client/frame.h"

namespace qm::feishu {

// Timing the platform hands out with the endpoint and with pongs, in seconds.
struct ClientConfig {
    int ping_interval = 120;
    int reconnect_count = -1;  // negative: no limit
    int reconnect_interval = 120;
    int reconnect_nonce = 30;

    // Fields present as integers replace the current ones; others are left as they are.
    void apply(const nlohmann::json& fields);
};

class FrameHandler {
  public:
    using Clock = std::chrono::steady_clock;
    // A complete event payload (UTF-8 JSON). Returning acks it with code 200, throwing with 500.
    using EventHandler = std::function<void(const std::string& payload)>;
    using Log = std::function<void(const std::string& level, const std::string& message)>;

    // Fragments of an event still incomplete after this long are dropped.
    static constexpr std::chrono::seconds FRAGMENT_TTL{10};

    FrameHandler(EventHandler on_event, Log log);

    void set_service(std::int32_t service) { service_ = service; }
    ClientConfig& config() { return config_; }

    // The ping frame: fields 1 to 4 and the header type=ping.
    std::string ping() const;

    // One binary message from the platform; returns the frames to send back (an ack, or
    // nothing). A frame that does not decode is logged and answered with nothing.
    std::vector<std::string> receive(std::string_view bytes, Clock::time_point now = Clock::now());

  private:
    struct Pending {
        int sum = 0;
        std::map<int, std::string> parts;
        Clock::time_point first_seen;
    };

    std::vector<std::string> receive_event(Frame frame, Clock::time_point now);
    std::string ack(Frame frame, int code, Clock::time_point started) const;

    EventHandler on_event_;
    Log log_;
    std::int32_t service_ = 0;
    ClientConfig config_;
    std::map<std::string, Pending> fragments_;  // by message_id
};

// The service id the platform puts in the WebSocket address's query; 0 when absent.
std::int32_t service_id_of(std::string_view target);

}  // namespace qm::feishu
