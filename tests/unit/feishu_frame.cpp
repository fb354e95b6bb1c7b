// The long connection's frame codec and the protocol steps that need no socket.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/feishu_client/frame.h"
#include "core/feishu_client/protocol.h"
#include "support/test_env.h"

namespace qm::feishu {
namespace {

// Turns each integer into one byte of the result, in order, so wire bytes can be written as
// numbers.
std::string hex_bytes(std::initializer_list<int> bytes) {
    std::string out;
    for (int b : bytes)
        out.push_back(static_cast<char>(b));
    return out;
}

// The handler's ping must equal the SDK's bytes once set_service gives it the id, and decoding
// those bytes must give service 33, a control frame typed ping and no payload.
TEST(FeishuFrame, PingMatchesTheOfficialEncoderByteForByte) {
    // A ping as the official SDK wrote it for service 33: fields 1 to 4 present although 0.
    const std::string sdk_ping =
        hex_bytes({0x08, 0x00, 0x10, 0x00, 0x18, 0x21, 0x20, 0x00, 0x2a, 0x0c, 0x0a,
                   0x04, 0x74, 0x79, 0x70, 0x65, 0x12, 0x04, 0x70, 0x69, 0x6e, 0x67});
    FrameHandler handler([](const std::string&) {}, [](const std::string&, const std::string&) {});
    handler.set_service(33);
    EXPECT_EQ(handler.ping(), sdk_ping);
    const Frame decoded = decode_frame(sdk_ping);
    EXPECT_EQ(decoded.service, 33);
    EXPECT_EQ(decoded.method, FRAME_CONTROL);
    ASSERT_NE(decoded.header("type"), nullptr);
    EXPECT_EQ(*decoded.header("type"), "ping");
    EXPECT_FALSE(decoded.payload);
}

// Reads a fixture from the source tree as raw bytes; a missing file yields an empty string, which
// the ack test checks for before decoding.
std::string fixture(const char* name) {
    std::ifstream in(qm::test::source_dir() / "tests/fixtures/feishu" / name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// The split event's headers come back in order with biz_rt added last, and re-encoding the decoded
// frame must reproduce the file exactly, so field order and lengths match the SDK.
TEST(FeishuFrame, ReadsAnAckWrittenByTheOfficialEncoder) {
    // Captured by the fake platform from the official Node SDK: its ack of a split event.
    const std::string bytes = fixture("sdk_ack.bin");
    ASSERT_FALSE(bytes.empty());
    const Frame ack = decode_frame(bytes);
    EXPECT_EQ(ack.seq_id, 2u);
    EXPECT_EQ(ack.log_id, 4202u);
    EXPECT_EQ(ack.service, 33);
    EXPECT_EQ(ack.method, FRAME_DATA);
    const std::vector<FrameHeader> headers{{"type", "event"},
                                           {"message_id", "msg-2"},
                                           {"sum", "3"},
                                           {"seq", "2"},
                                           {"trace_id", "trace-2"}};
    ASSERT_EQ(ack.headers.size(), headers.size() + 1);
    EXPECT_TRUE(std::equal(headers.begin(), headers.end(), ack.headers.begin()));
    EXPECT_EQ(ack.headers.back().key, "biz_rt");
    EXPECT_EQ(ack.payload, "{\"code\":200}");
    EXPECT_EQ(encode_frame(ack), bytes) << "our encoder writes the same bytes";
    EXPECT_EQ(decode_frame(fixture("sdk_ping.bin")).service, 33);
}

// Three frames: a default one; one with the largest seq_id, a negative service, repeated and empty
// headers and a payload holding a NUL and a 0xff byte; and one with an empty payload encoding, a
// payload type, an empty but present payload and log_id_new.
TEST(FeishuFrame, RoundTripsEveryField) {
    std::vector<Frame> frames(3);
    frames[1].seq_id = 0xFFFFFFFFFFFFFFFFull;
    frames[1].log_id = 300;
    frames[1].service = -1;  // ten bytes on the wire, sign-extended
    frames[1].method = FRAME_DATA;
    frames[1].headers = {{"type", "event"}, {"empty", ""}, {"type", "twice"}};
    // The explicit length keeps the leading NUL, where a plain C string would end.
    frames[1].payload = std::string("\0{\"a\":1}\xff", 10);
    frames[2].payload_encoding = "";
    frames[2].payload_type = "json";
    frames[2].payload = "";
    frames[2].log_id_new = "n-1";
    for (const Frame& frame : frames) {
        EXPECT_EQ(decode_frame(encode_frame(frame)), frame);
    }
    EXPECT_EQ(encode_frame(frames[0]).size(), 8u) << "fields 1-4 are written even when zero";
}

// Unknown fields, one of each supported wire type, follow a valid frame; each must be skipped by
// its size so the decoded frame equals the original.
TEST(FeishuFrame, SkipsUnknownFieldsOfEveryWireType) {
    Frame frame;
    frame.seq_id = 7;
    std::string bytes = encode_frame(frame);
    bytes += hex_bytes({0x50, 0x96, 0x01});              // field 10, varint
    bytes += hex_bytes({0x59, 1, 2, 3, 4, 5, 6, 7, 8});  // field 11, fixed64
    bytes += hex_bytes({0x62, 0x02, 'h', 'i'});          // field 12, bytes
    bytes += hex_bytes({0x6d, 1, 2, 3, 4});              // field 13, fixed32
    EXPECT_EQ(decode_frame(bytes), frame);
}

// Each case names text the FrameError message must contain; a case that decodes adds a failure,
// and an exception of another type escapes and fails the test.
TEST(FeishuFrame, RefusesWhatDoesNotDecode) {
    // A default frame's encoding serves as a valid prefix: cut to six bytes it loses the method
    // field, and bytes appended to it put the fault after good fields.
    const std::string valid = encode_frame(Frame{});
    const struct {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"empty", "", "missing required 'SeqID'"},
        {"no method", valid.substr(0, 6), "missing required 'method'"},
        {"truncated varint", hex_bytes({0x08, 0x80}), "truncated varint"},
        {"varint too long",
         hex_bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
         "varint longer"},
        {"length past the end", valid + hex_bytes({0x42, 0x05, 'a'}), "truncated"},
        {"seq as bytes", hex_bytes({0x0a, 0x00}) + valid, "wire type"},
        {"header without value", valid + hex_bytes({0x2a, 0x03, 0x0a, 0x01, 'k'}),
         "missing required 'value'"},
        {"group wire type", valid + hex_bytes({0x53}), "unsupported wire type"},
        {"field zero", valid + hex_bytes({0x00}), "invalid field number"},
    };
    for (const auto& c : cases) {
        try {
            decode_frame(c.bytes);
            ADD_FAILURE() << c.name << " decoded";
        } catch (const FrameError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
                << c.name << ": " << e.what();
        }
    }
}

// ---- protocol steps ----

struct Recorder {
    std::vector<std::string> events;
    std::vector<std::string> logs;
    // When set, the event callback throws after recording, which must turn the ack's code into
    // 500.
    bool fail = false;
    FrameHandler handler{[this](const std::string& payload) {
                             events.push_back(payload);
                             if (fail)
                                 throw std::runtime_error("handler failed");
                         },
                         [this](const std::string& level, const std::string& message) {
                             // Each log line is stored as level, space, message, so tests can
                             // check the level by prefix.
                             logs.push_back(level + " " + message);
                         }};
};

// Builds one data frame of an event; the headers keep this order because tests change them by
// position, headers[0] being type and headers[2] being sum.
Frame event_frame(std::string payload, int sum = 1, int seq = 0, std::string id = "m-1") {
    Frame frame;
    frame.seq_id = 9;
    frame.log_id = 42;
    frame.service = 33;
    frame.method = FRAME_DATA;
    frame.headers = {{"type", "event"},
                     {"message_id", id},
                     {"sum", std::to_string(sum)},
                     {"seq", std::to_string(seq)},
                     {"trace_id", "trace-1"}};
    frame.payload = std::move(payload);
    return frame;
}

// Whether the handler succeeds or throws, exactly one ack comes back: it echoes seq_id, log_id,
// service, method and every header, adds biz_rt, and carries code 200 or 500.
TEST(FeishuProtocol, AnEventIsHandledAndAckedWithTheFrameEchoed) {
    for (const bool fail : {false, true}) {
        Recorder r;
        r.fail = fail;
        const Frame sent = event_frame("{\"x\":1}");
        const auto answers = r.handler.receive(encode_frame(sent));
        ASSERT_EQ(answers.size(), 1u);
        ASSERT_EQ(r.events, std::vector<std::string>{"{\"x\":1}"});
        const Frame ack = decode_frame(answers[0]);
        EXPECT_EQ(ack.seq_id, 9u);
        EXPECT_EQ(ack.log_id, 42u);
        EXPECT_EQ(ack.service, 33);
        EXPECT_EQ(ack.method, FRAME_DATA);
        ASSERT_EQ(ack.headers.size(), sent.headers.size() + 1);
        EXPECT_TRUE(std::equal(sent.headers.begin(), sent.headers.end(), ack.headers.begin()));
        EXPECT_EQ(ack.headers.back().key, "biz_rt");
        EXPECT_EQ(ack.payload, fail ? "{\"code\":500}" : "{\"code\":200}");
    }
}

// The fragments of m-1 arrive as seq 2, 0, 1 and are joined by seq, "a\xe5" + "\xa5" + "\xbdc";
// only the one that completes the set is answered. All share one time, so none expires, and the
// two-part m-2 never completes and is never delivered.
TEST(FeishuProtocol, FragmentsAreJoinedInOrderAndOnlyTheLastIsAcked) {
    Recorder r;
    const auto start = FrameHandler::Clock::now();
    EXPECT_TRUE(r.handler
                    .receive(encode_frame(event_frame("\xbd"
                                                      "c",
                                                      3, 2)),
                             start)
                    .empty());
    EXPECT_TRUE(r.handler.receive(encode_frame(event_frame("a\xe5", 3, 0)), start).empty());
    // Another event between the fragments keeps its own pieces.
    EXPECT_EQ(r.handler.receive(encode_frame(event_frame("z", 2, 1, "m-2")), start).size(), 0u);
    const auto answers = r.handler.receive(encode_frame(event_frame("\xa5", 3, 1)), start);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(*decode_frame(answers[0]).header("seq"), "1");
    // The bytes are joined before they are read as text: a character split between frames
    // survives.
    EXPECT_EQ(r.events, std::vector<std::string>{"a好c"});
}

TEST(FeishuProtocol, StaleFragmentsExpire) {
    Recorder r;
    const auto start = FrameHandler::Clock::now();
    r.handler.receive(encode_frame(event_frame("a", 2, 0)), start);
    // One second past FRAGMENT_TTL the first fragment has expired, so the second cannot complete
    // the event and nothing is answered or delivered.
    const auto later = start + FrameHandler::FRAGMENT_TTL + std::chrono::seconds(1);
    EXPECT_TRUE(r.handler.receive(encode_frame(event_frame("b", 2, 1)), later).empty());
    EXPECT_TRUE(r.events.empty());
}

// Each case writes exactly one WARN line and calls no handler; bytes that do not decode get no
// answer, while a decodable event with sum zero, seq not below sum, or a sum that is not a number
// is still acked.
TEST(FeishuProtocol, BadInputIsLoggedAndNeverHandled) {
    const struct {
        const char* name;
        std::string bytes;
        bool acked;
    } cases[] = {
        {"undecodable", "\x08", false},
        {"sum zero", encode_frame(event_frame("x", 0, 0)), true},
        {"seq past sum", encode_frame(event_frame("x", 2, 2)), true},
        {"sum not a number",
         [] {
             Frame f = event_frame("x");
             // headers[2] is the sum header.
             f.headers[2].value = "two";
             return encode_frame(f);
         }(),
         true},
    };
    for (const auto& c : cases) {
        Recorder r;
        const auto answers = r.handler.receive(c.bytes);
        EXPECT_TRUE(r.events.empty()) << c.name;
        EXPECT_EQ(answers.size(), c.acked ? 1u : 0u) << c.name;
        ASSERT_EQ(r.logs.size(), 1u) << c.name;
        EXPECT_EQ(r.logs[0].rfind("WARN ", 0), 0u) << c.name;
    }
}

// A data frame typed card and a control ping both end without an answer and without reaching the
// event callback.
TEST(FeishuProtocol, CardsAndControlFramesGetNoAnswer) {
    Recorder r;
    Frame card = event_frame("{}");
    card.headers[0].value = "card";
    Frame ping;
    ping.headers = {{"type", "ping"}};
    for (const Frame& frame : {card, ping})
        EXPECT_TRUE(r.handler.receive(encode_frame(frame)).empty());
    EXPECT_TRUE(r.events.empty());
}

// A pong's JSON payload replaces only fields holding numbers, 0 included; ReconnectCount as text
// keeps -1 and the absent ReconnectInterval keeps 120. A payload that is not JSON leaves earlier
// values in place.
TEST(FeishuProtocol, PongTimingReplacesOnlyTheFieldsItCarries) {
    Recorder r;
    Frame pong;
    pong.headers = {{"type", "pong"}};
    pong.payload = R"({"PingInterval":5,"ReconnectNonce":0,"ReconnectCount":"x"})";
    r.handler.receive(encode_frame(pong));
    const ClientConfig& config = r.handler.config();
    EXPECT_EQ(config.ping_interval, 5);
    EXPECT_EQ(config.reconnect_nonce, 0);
    EXPECT_EQ(config.reconnect_count, -1);
    EXPECT_EQ(config.reconnect_interval, 120);
    pong.payload = "not json";
    r.handler.receive(encode_frame(pong));
    EXPECT_EQ(r.handler.config().ping_interval, 5);
}

// Only a query parameter named exactly service_id counts; a non-numeric value, a longer name
// ending in it, or no query all give 0.
TEST(FeishuProtocol, ServiceIdComesFromTheAddressQuery) {
    EXPECT_EQ(service_id_of("/ws/v2?fpid=1&device_id=d&service_id=33&ticket=t"), 33);
    EXPECT_EQ(service_id_of("/ws/v2?service_id=7"), 7);
    EXPECT_EQ(service_id_of("/ws/v2?service_id=x"), 0);
    EXPECT_EQ(service_id_of("/ws/v2?xservice_id=5"), 0);
    EXPECT_EQ(service_id_of("/ws/v2"), 0);
}

}  // namespace
}  // namespace qm::feishu
