#pragma once

// Events of the long connection: dispatch on the event type of a schema 2.0 envelope, and the
// fields of the message-received event that a bot needs.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::feishu {

inline constexpr const char* MESSAGE_RECEIVE_EVENT = "im.message.receive_v1";

class EventDispatcher {
  public:
    // Receives the whole envelope.
    using Handler = std::function<void(const nlohmann::json& envelope)>;

    EventDispatcher& on(const std::string& event_type, Handler handler);

    // Parses the payload and calls the handler of its event type. Returns false when none is
    // registered for it. std::runtime_error for a payload that is no JSON object with a
    // header.event_type; a handler's exception passes through.
    bool invoke(std::string_view payload) const;

    // The event type of a parsed envelope; std::runtime_error when it has none.
    static std::string event_type(const nlohmann::json& envelope);

  private:
    std::map<std::string, Handler> handlers_;
};

struct ReceivedMessage {
    std::string event_id;
    std::string sender_open_id;
    std::string message_id;
    std::string chat_id;
    std::string chat_type;
    std::string message_type;
    std::string content;                    // a JSON text
    std::vector<std::string> mention_keys;  // "@_user_1", ... as they stand in the text
};

// std::runtime_error when the event lacks the message or one of its required fields.
ReceivedMessage read_received_message(const nlohmann::json& envelope);

// The `text` of a text message's content; "" when absent. std::runtime_error when the content
// is no JSON object.
std::string content_text(const std::string& content);

// The text without the mention placeholders it begins with ("@_user_1 Quenmoral x" becomes
// "Quenmoral x"); only keys the message lists as mentions count.
std::string strip_leading_mentions(const std::string& text,
                                   const std::vector<std::string>& mention_keys);

}  // namespace qm::feishu
