#pragma once

// A fake Feishu open platform on 127.0.0.1 that speaks the real wire formats: the tenant token
// and message-create calls (recorded), the long connection's endpoint, and a WebSocket that
// sends pbbp2 frames, answers pings and records every frame it receives. Tests script events,
// refusals and dropped connections, and wait for what arrives with deadlines.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/feishu_client/frame.h"

namespace qm::test {

inline constexpr const char* FAKE_APP_ID = "cli_0123456789abcdef";
inline constexpr const char* FAKE_APP_SECRET = "fake-secret-4f1c9a";

struct FakeFeishuSettings {
    std::string app_id = FAKE_APP_ID;
    std::string app_secret = FAKE_APP_SECRET;
    long long token_expire = 7200;
    // Handed out with every endpoint; quick reconnects keep tests short.
    nlohmann::json client_config = {{"ReconnectCount", -1},
                                    {"ReconnectInterval", 1},
                                    {"ReconnectNonce", 0},
                                    {"PingInterval", 120}};
    // Pongs carry the whole client config; otherwise they carry no payload.
    bool pong_with_config = true;
    // The WebSocket address handed out instead of the fake's own.
    std::optional<std::string> ws_url;
};

// One POST /open-apis/im/v1/messages as it arrived.
struct RecordedMessage {
    std::string receive_id_type;
    std::string authorization;
    nlohmann::json body;
    std::string text;  // the `text` of the content, when it is text
};

// One frame the platform received: its bytes and its decoded form.
struct ReceivedFrame {
    std::string bytes;
    feishu::Frame frame;
    std::string type() const {
        const std::string* t = frame.header("type");
        return t ? *t : std::string();
    }
};

// A scripted answer: HTTP status, code and msg.
struct Refusal {
    int http_status = 200;
    long long code = 0;
    std::string msg;
};

class FakeFeishu {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds WAIT{10000};

    explicit FakeFeishu(FakeFeishuSettings settings = {});
    ~FakeFeishu();
    FakeFeishu(const FakeFeishu&) = delete;
    FakeFeishu& operator=(const FakeFeishu&) = delete;

    // http://127.0.0.1:PORT, the domain clients are given.
    std::string domain() const;

    // ---- scripting ----
    // The next `times` endpoint requests get this answer instead of an address.
    void refuse_endpoint(Refusal refusal, int times = 1);
    // The next `times` message-create calls get this answer.
    void refuse_messages(Refusal refusal, int times = 1);
    // Every token issued so far stops being valid.
    void revoke_tokens();
    // The next `times` WebSocket handshakes are refused with these Handshake-* headers.
    void refuse_handshakes(int status, const std::string& auth_code, int times = 1);

    // Sends an event to the newest open connection, split into `fragments` frames; returns
    // the message_id header it used (`message_id` when given). False-y "" when no connection.
    std::string push_event(const nlohmann::json& envelope, int fragments = 1,
                           std::string message_id = {});
    // Sends raw bytes as one binary message to the newest open connection.
    bool push_raw(const std::string& bytes);
    // Closes every open connection from the platform's side.
    void drop_connections();

    // ---- observation (each waits at most `timeout`) ----
    bool wait_connections(int count, std::chrono::milliseconds timeout = WAIT);
    bool wait_open(std::chrono::milliseconds timeout = WAIT);
    bool wait_closed(std::chrono::milliseconds timeout = WAIT);
    // The ack of an event: a data frame whose message_id header matches.
    std::optional<feishu::Frame> wait_ack(const std::string& message_id,
                                          std::chrono::milliseconds timeout = WAIT);
    bool wait_frames_of_type(const std::string& type, int count,
                             std::chrono::milliseconds timeout = WAIT);
    std::vector<RecordedMessage> wait_messages(std::size_t count,
                                               std::chrono::milliseconds timeout = WAIT);
    bool wait_endpoint_requests(int count, std::chrono::milliseconds timeout = WAIT);
    // Data frames (acks) received so far, counted without scanning them.
    bool wait_data_frames(long long count, std::chrono::milliseconds timeout = WAIT);

    std::vector<ReceivedFrame> received_frames() const;
    std::vector<RecordedMessage> messages() const;
    int token_requests() const;
    int endpoint_requests() const;
    int connections() const;
    int open_connections() const;
    // Acks seen for this message_id so far.
    int acks_for(const std::string& message_id) const;
    // Every request body the REST side received, in order.
    std::vector<std::string> request_bodies() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A schema 2.0 im.message.receive_v1 envelope.
struct EventSpec {
    std::string event_id = "ev-1";
    std::string message_id = "om-1";
    std::string open_id = "ou_alice";
    std::string chat_id = "oc_chat";
    std::string chat_type = "p2p";
    std::string message_type = "text";
    std::string text = "Quenmoral hello";
    std::optional<std::string> content;  // raw content; built from `text` when absent
    std::vector<std::string> mentions;   // mention keys, "@_user_1", ...
};
nlohmann::json message_event(const EventSpec& spec);

}  // namespace qm::test
