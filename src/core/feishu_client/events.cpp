/*
 * Turns long-connection event payloads into handler calls and message fields. invoke parses a
 * payload, reads header.event_type through event_type and calls the handler registered for it with
 * on. read_received_message copies the message fields out of an envelope, content_text reads the
 * text out of the message's JSON content, and strip_leading_mentions drops the mention
 * placeholders a text begins with. The helpers below throw std::runtime_error naming the path of a
 * missing required part, while optional parts read as "" when absent or not text.
 */
#include "core/feishu_client/events.h"

#include <algorithm>
#include <stdexcept>

#include "core/text.h"

namespace qm::feishu {

namespace {

using nlohmann::json;

// Throws when `object` is no object or lacks `key`. The reference points into `object`, so it
// stays valid only as long as that JSON lives.
const json& member(const json& object, const char* key, const char* where) {
    if (!object.is_object())
        throw std::runtime_error(std::string(where) + " 不是对象");
    const auto it = object.find(key);
    if (it == object.end())
        throw std::runtime_error(std::string(where) + " 缺少 " + key);
    return *it;
}

// A present key whose value is not a string also throws, with "where.key" in the message.
std::string required_text(const json& object, const char* key, const char* where) {
    const json& value = member(object, key, where);
    if (!value.is_string())
        throw std::runtime_error(std::string(where) + "." + key + " 不是文本");
    return value.get<std::string>();
}

// Never throws: a non-object, a missing key and a non-string value all give "", and so does a
// present empty string.
std::string optional_text(const json& object, const char* key) {
    if (!object.is_object())
        return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

EventDispatcher& EventDispatcher::on(const std::string& event_type, Handler handler) {
    // Registering the same event type twice replaces the first handler; returning *this lets calls
    // be chained.
    handlers_[event_type] = std::move(handler);
    return *this;
}

std::string EventDispatcher::event_type(const json& envelope) {
    return required_text(member(envelope, "header", "事件"), "event_type", "header");
}

bool EventDispatcher::invoke(std::string_view payload) const {
    // With exceptions turned off, bad JSON comes back as a discarded value instead of throwing a
    // parse error.
    const json envelope = json::parse(payload, nullptr, false);
    if (envelope.is_discarded())
        throw std::runtime_error("事件不是有效的 JSON");
    // An envelope that is valid JSON but not an object, or lacks header.event_type, throws here,
    // before any handler runs.
    const auto handler = handlers_.find(event_type(envelope));
    if (handler == handlers_.end())
        return false;
    handler->second(envelope);
    return true;
}

ReceivedMessage read_received_message(const json& envelope) {
    ReceivedMessage message;
    // The header must exist, but its event_id may be missing and is then "".
    message.event_id = optional_text(member(envelope, "header", "事件"), "event_id");
    const json& event = member(envelope, "event", "事件");
    const json& sender = member(event, "sender", "event");
    // The sender key is required, yet a sender that is not an object just leaves sender_open_id
    // empty.
    if (sender.is_object()) {
        if (auto ids = sender.find("sender_id"); ids != sender.end())
            message.sender_open_id = optional_text(*ids, "open_id");
    }
    const json& body = member(event, "message", "event");
    message.message_id = required_text(body, "message_id", "message");
    message.chat_id = required_text(body, "chat_id", "message");
    message.chat_type = optional_text(body, "chat_type");
    message.message_type = required_text(body, "message_type", "message");
    message.content = required_text(body, "content", "message");
    // Mentions are optional: a non-array is ignored, and entries without a string key are skipped.
    if (auto mentions = body.find("mentions"); mentions != body.end() && mentions->is_array()) {
        for (const json& mention : *mentions) {
            if (std::string key = optional_text(mention, "key"); !key.empty())
                message.mention_keys.push_back(std::move(key));
        }
    }
    return message;
}

std::string content_text(const std::string& content) {
    // The content is JSON text carried inside a string field, so it is parsed a second time here.
    const json parsed = json::parse(content, nullptr, false);
    if (!parsed.is_object())
        throw std::runtime_error("消息内容不是有效的 JSON");
    const auto text = parsed.find("text");
    return text != parsed.end() && text->is_string() ? text->get<std::string>() : std::string();
}

std::string strip_leading_mentions(const std::string& text,
                                   const std::vector<std::string>& mention_keys) {
    std::string rest = text::trim_left(text);
    bool stripped = false;
    for (;;) {
        // The longest key first, so "@_user_12" is never read as "@_user_1" and a "2".
        std::string best;
        for (const std::string& key : mention_keys) {
            // A key counts only when followed by the end, a space, a tab or a newline. An empty
            // key never matches, since it must be longer than the empty `best`, so the loop cannot
            // spin on it.
            if (key.size() > best.size() && rest.compare(0, key.size(), key) == 0 &&
                (rest.size() == key.size() || rest[key.size()] == ' ' || rest[key.size()] == '\t' ||
                 rest[key.size()] == '\n'))
                best = key;
        }
        // When nothing was stripped the caller gets `text` unchanged, leading whitespace included;
        // otherwise the trimmed rest.
        if (best.empty())
            return stripped ? rest : text;
        stripped = true;
        // The loop repeats, so "@_user_1 @_user_2 hi" with both keys listed becomes "hi".
        rest = text::trim_left(std::string_view(rest).substr(best.size()));
    }
}

}  // namespace qm::feishu
