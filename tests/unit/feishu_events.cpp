// What the bot reads of a received message, and of outside addresses.
#include <gtest/gtest.h>

#include "core/feishu_client/api_client.h"
#include "core/feishu_client/events.h"
#include "core/feishu_client/url.h"

namespace qm::feishu {
namespace {

using nlohmann::json;

// Wraps a message in the envelope the reader and dispatcher expect: schema 2.0, a header with
// event id ev-9 and the message-receive type, and a user sender whose open_id is ou_a.
json envelope(json message) {
    return {{"schema", "2.0"},
            {"header", {{"event_id", "ev-9"}, {"event_type", MESSAGE_RECEIVE_EVENT}}},
            {"event",
             {{"sender", {{"sender_id", {{"open_id", "ou_a"}}}, {"sender_type", "user"}}},
              {"message", std::move(message)}}}};
}

// A group text message whose content is itself JSON text; the third mention has no key, so it must
// be left out of mention_keys.
json text_message() {
    return {{"message_id", "om_1"},
            {"chat_id", "oc_1"},
            {"chat_type", "group"},
            {"message_type", "text"},
            {"create_time", "1"},
            {"content", "{\"text\":\"hi\"}"},
            {"mentions", {{{"key", "@_user_1"}}, {{"key", "@_user_12"}}, {{"name", "no key"}}}}};
}

TEST(FeishuEvents, ReadsTheFieldsTheBotUses) {
    const ReceivedMessage m = read_received_message(envelope(text_message()));
    EXPECT_EQ(m.event_id, "ev-9");
    EXPECT_EQ(m.sender_open_id, "ou_a");
    EXPECT_EQ(m.message_id, "om_1");
    EXPECT_EQ(m.chat_id, "oc_1");
    EXPECT_EQ(m.message_type, "text");
    EXPECT_EQ(m.content, "{\"text\":\"hi\"}");
    EXPECT_EQ(m.mention_keys, (std::vector<std::string>{"@_user_1", "@_user_12"}));
}

// Each bad envelope lacks or mistypes one part: no chat_id, a number as content, no event at all,
// an array at the root, and a string where the message object goes.
TEST(FeishuEvents, MalformedEnvelopesThrow) {
    json no_chat = text_message();
    no_chat.erase("chat_id");
    json number_content = text_message();
    number_content["content"] = 5;
    json no_event = envelope(text_message());
    no_event.erase("event");
    for (const json& bad :
         {envelope(no_chat), envelope(number_content), no_event, json::array(), envelope("text")}) {
        EXPECT_THROW(read_received_message(bad), std::runtime_error) << bad.dump();
    }
}

// invoke takes raw JSON text and returns whether a handler is registered for the header's
// event_type: an unregistered type returns false and calls nothing, while text that is not an
// object with a string event_type throws.
TEST(FeishuEvents, DispatchesOnTheEventType) {
    std::vector<std::string> seen;
    EventDispatcher dispatcher;
    dispatcher.on(MESSAGE_RECEIVE_EVENT, [&](const json& e) {
        seen.push_back(e["header"]["event_id"].get<std::string>());
    });
    EXPECT_TRUE(dispatcher.invoke(envelope(text_message()).dump()));
    json other = envelope(text_message());
    other["header"]["event_type"] = "im.chat.updated_v1";
    EXPECT_FALSE(dispatcher.invoke(other.dump()));
    EXPECT_EQ(seen, std::vector<std::string>{"ev-9"});
    for (const char* bad :
         {"", "not json", "[]", "{\"header\":{}}", "{\"header\":{\"event_type\":1}}"})
        EXPECT_THROW(dispatcher.invoke(bad), std::runtime_error) << bad;
}

// content_text gives the text field when it is a string and an empty string otherwise; only
// content that is not a JSON object throws.
TEST(FeishuEvents, ContentText) {
    EXPECT_EQ(content_text(R"({"text":"Quenmoral 修复"})"), "Quenmoral 修复");
    EXPECT_EQ(content_text(R"({"image_key":"img"})"), "");
    EXPECT_EQ(content_text(R"({"text":5})"), "");
    for (const char* bad : {"", "text", "\"text\"", "[1]"})
        EXPECT_THROW(content_text(bad), std::runtime_error) << bad;
}

// Only listed placeholders are removed, and only at the start; each must be followed by whitespace
// or the end, and the whitespace around them goes too. Text that does not begin with a placeholder
// keeps even its leading space.
TEST(FeishuEvents, LeadingMentionPlaceholdersAreRemoved) {
    const std::vector<std::string> keys{"@_user_1", "@_user_12"};
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"@_user_1 Quenmoral 修复测试", "Quenmoral 修复测试"},
        {"  @_user_12  @_user_1\tQuenmoral x", "Quenmoral x"},
        {"@_user_1", ""},
        {"@_user_1Quenmoral x", "@_user_1Quenmoral x"},    // no space: not the placeholder
        {"@_user_2 Quenmoral x", "@_user_2 Quenmoral x"},  // not listed as a mention
        {"Quenmoral ask @_user_1 later", "Quenmoral ask @_user_1 later"},
        {" Quenmoral x", " Quenmoral x"},  // untouched without a mention
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip_leading_mentions(c.text, keys), c.expected) << c.text;
    EXPECT_EQ(strip_leading_mentions("@_user_1 x", {}), "@_user_1 x");
}

// https is accepted for any host, plain http only for loopback hosts (127.x.x.x, ::1, localhost).
// The domain must be a bare scheme and host with an optional port from 1 to 65535; a path, even a
// lone slash, user info, another scheme or an empty host throws.
TEST(FeishuAddresses, PlainTextOnlyToLoopback) {
    const struct {
        const char* domain;
        bool valid;
    } cases[] = {
        {"https://open.feishu.cn", true},
        {"https://open.larksuite.com:8443", true},
        {"http://127.0.0.1:8080", true},
        {"http://127.9.0.1", true},
        {"http://[::1]:80", true},
        {"http://localhost:1", true},
        {"http://open.feishu.cn", false},
        {"http://127.0.0.1.example.com", false},
        {"http://10.0.0.1", false},
        {"https://open.feishu.cn/", false},
        {"https://open.feishu.cn/open-apis", false},
        {"ftp://open.feishu.cn", false},
        {"https://user@open.feishu.cn", false},
        {"https://", false},
        {"https://h:0", false},
        {"https://h:99999", false},
    };
    for (const auto& c : cases) {
        if (c.valid)
            EXPECT_NO_THROW(check_domain(c.domain)) << c.domain;
        else
            EXPECT_THROW(check_domain(c.domain), std::invalid_argument) << c.domain;
    }
}

// A wss address without a port gets 443, the fragment is dropped and the query stays in the
// target; IPv6 brackets are stripped from the host, a missing path becomes "/", and a space in the
// host makes parsing fail.
TEST(FeishuAddresses, WebSocketAddressParts) {
    const auto url = parse_url("wss://msg.feishu.cn/ws/v2?fpid=1&service_id=33#frag");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, "wss");
    EXPECT_EQ(url->host, "msg.feishu.cn");
    EXPECT_EQ(url->port, "443");
    EXPECT_EQ(url->target, "/ws/v2?fpid=1&service_id=33");
    const auto v6 = parse_url("ws://[::1]:9/p");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    EXPECT_EQ(v6->port, "9");
    EXPECT_EQ(parse_url("ws://h?x=1")->target, "/?x=1");
    EXPECT_FALSE(parse_url("ws://h p/"));
}

// read_answer takes code and msg from the body whatever the HTTP status, so a 400 still carries
// the platform's refusal; ok() is true for code 0. A body that is not JSON or lacks a numeric code
// throws ApiError.
TEST(FeishuApiAnswer, CodeAndMsgWhateverTheStatus) {
    const ApiAnswer refused = read_answer(400, R"({"code":230002,"msg":"bot not in chat"})");
    EXPECT_EQ(refused.http_status, 400);
    EXPECT_EQ(refused.code, 230002);
    EXPECT_EQ(refused.msg, "bot not in chat");
    EXPECT_FALSE(refused.ok());
    EXPECT_TRUE(read_answer(200, R"({"code":0})").ok());
    for (const char* bad : {"", "<html>502</html>", "{\"msg\":\"x\"}", "{\"code\":\"0\"}"})
        EXPECT_THROW(read_answer(502, bad), ApiError) << bad;
}

// Non-ASCII text stays as UTF-8 rather than escapes, and an invalid byte becomes the replacement
// character U+FFFD.
TEST(FeishuApiAnswer, TextContentKeepsNonAsciiAndSurvivesBrokenBytes) {
    EXPECT_EQ(text_content("QuenmoralAI：好"), "{\"text\":\"QuenmoralAI：好\"}");
    EXPECT_EQ(text_content("a\xff"), "{\"text\":\"a\xef\xbf\xbd\"}");
}

}  // namespace
}  // namespace qm::feishu
