// Our long-connection client against the fake Feishu platform on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "core/feishu_client/long_connection.h"
#include "fakes/feishu/fake_feishu.h"

namespace qm::feishu {
namespace {

using namespace std::chrono_literals;
using test::FakeFeishu;

// Before the platform's own timing arrives, a failed attempt is retried after a second rather
// than two minutes.
LongConnection::Options quick_retries() {
    LongConnection::Options options;
    options.initial_config.reconnect_interval = 1;
    options.initial_config.reconnect_nonce = 0;
    return options;
}

// A connection running on its own thread, with its events and log lines collected.
class Client {
  public:
    // The connection gets the fake's domain and credentials, an event callback that records each
    // payload and then forwards it to on_event_, and a log callback that records "LEVEL message".
    // The members the callbacks use are declared before connection_. The thread that calls run()
    // starts last, once everything is built.
    explicit Client(FakeFeishu& fake, std::function<void(const std::string&)> on_event = {})
        : on_event_(std::move(on_event)),
          connection_(
              {fake.domain(), test::FAKE_APP_ID, test::FAKE_APP_SECRET},
              [this](const std::string& payload) {
                  {
                      std::lock_guard lock(mutex_);
                      events_.push_back(payload);
                  }
                  changed_.notify_all();
                  // Called after the payload is recorded and outside the lock, so a handler that
                  // throws still leaves its event counted and does not hold mutex_.
                  if (on_event_)
                      on_event_(payload);
              },
              [this](const std::string& level, const std::string& message) {
                  {
                      std::lock_guard lock(mutex_);
                      // Stored as level, a space, then the message: the form wait_log and the
                      // tests match exactly.
                      logs_.push_back(level + " " + message);
                  }
                  changed_.notify_all();
              },
              quick_retries()) {
        // run() blocks until stop() or an unrecoverable refusal; setting ended_ afterwards is what
        // ended_within observes.
        thread_ = std::thread([this] {
            connection_.run();
            ended_.set_value();
        });
    }
    // stop() comes before join(); otherwise join would wait for as long as run() keeps
    // reconnecting.
    ~Client() {
        connection_.stop();
        thread_.join();
    }

    LongConnection& connection() { return connection_; }
    bool ended_within(std::chrono::milliseconds timeout) {
        return ended_future_.wait_for(timeout) == std::future_status::ready;
    }
    bool wait_events(std::size_t count, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
    }
    bool wait_log(const std::string& line, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            return std::find(logs_.begin(), logs_.end(), line) != logs_.end();
        });
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::string> logs() {
        std::lock_guard lock(mutex_);
        return logs_;
    }

  private:
    std::function<void(const std::string&)> on_event_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> events_;
    std::vector<std::string> logs_;
    std::promise<void> ended_;
    // Initialised from ended_, which is declared just above and so already built.
    std::future<void> ended_future_ = ended_.get_future();
    // Declared after every field its callbacks touch, so it is destroyed before them.
    LongConnection connection_;
    std::thread thread_;
};

// The first frame after connecting is a ping carrying service 33, the service_id from the endpoint
// address. Each event is acked with code 200, a biz_rt header and the event's trace_id. It is
// delivered as the exact dumped JSON.
TEST(FeishuLongConnection, PingsOnOpenThenAcksEachEvent) {
    FakeFeishu fake;
    Client client(fake);
    ASSERT_TRUE(fake.wait_frames_of_type("ping", 1));
    const auto frames = fake.received_frames();
    EXPECT_EQ(frames[0].type(), "ping") << "the first frame is the ping";
    EXPECT_EQ(frames[0].frame.service, 33) << "service_id of the address";
    EXPECT_TRUE(client.wait_log("INFO 飞书长连接已连接"));

    const nlohmann::json event = test::message_event({});
    const std::string id = fake.push_event(event);
    ASSERT_FALSE(id.empty());
    const auto ack = fake.wait_ack(id);
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->payload, "{\"code\":200}");
    ASSERT_NE(ack->header("biz_rt"), nullptr);
    EXPECT_EQ(*ack->header("trace_id"), "trace-1");
    EXPECT_EQ(client.events(), std::vector<std::string>{event.dump()});

    // A split event arrives whole, once, acked once.
    const std::string split = fake.push_event(test::message_event({.event_id = "ev-2"}), 3);
    ASSERT_TRUE(client.wait_events(2));
    EXPECT_EQ(client.events()[1], test::message_event({.event_id = "ev-2"}).dump());
    ASSERT_TRUE(fake.wait_ack(split));
    EXPECT_EQ(fake.acks_for(split), 1);
}

// The first handler call throws, so its event is acked with code 500. A frame that does not decode
// is logged as a warning. Neither ends the connection: the next event is handled and acked with
// 200.
TEST(FeishuLongConnection, AHandlerThatThrowsIsAckedWith500AndTheConnectionGoesOn) {
    FakeFeishu fake;
    std::atomic<int> calls = 0;
    Client client(fake, [&](const std::string&) {
        if (calls++ == 0)
            throw std::runtime_error("boom");
    });
    ASSERT_TRUE(fake.wait_open());
    const auto first = fake.wait_ack(fake.push_event(test::message_event({})));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, "{\"code\":500}");
    ASSERT_TRUE(fake.push_raw("\x08\x01"));  // a frame that does not decode
    const auto second = fake.wait_ack(fake.push_event(test::message_event({})));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload, "{\"code\":200}");
    EXPECT_TRUE(client.wait_log("WARN 飞书长连接收到无法解析的数据帧：missing required 'LogID'"));
}

// After a drop, the client fetches a new endpoint (2 requests in total) before reconnecting and
// logs the reconnect as INFO.
TEST(FeishuLongConnection, ADroppedConnectionComesBackWithAFreshEndpoint) {
    FakeFeishu fake;
    Client client(fake);
    ASSERT_TRUE(fake.wait_open());
    fake.drop_connections();
    ASSERT_TRUE(fake.wait_connections(2));
    ASSERT_TRUE(fake.wait_open());
    EXPECT_EQ(fake.endpoint_requests(), 2);
    EXPECT_TRUE(client.wait_log("INFO 飞书长连接已重新连接"));
    ASSERT_TRUE(fake.wait_ack(fake.push_event(test::message_event({}))));
    EXPECT_EQ(client.events().size(), 1u);
}

// Retryable cases (busy, internal error, HTTP 502, a handshake refusal with 514 and "1") reconnect
// after one refused endpoint request, so 2 requests in total. Refusals (403, over the connection
// limit, handshake 403, handshake 514 with the limit code) end run() after 1 request with no
// connection.
TEST(FeishuLongConnection, RetriesWhatThePlatformMayMendAndStopsOnARefusal) {
    const struct {
        const char* name;
        std::function<void(FakeFeishu&)> script;
        bool connects;
        const char* log;
    } cases[] = {
        {"busy",
         [](FakeFeishu& f) {
             f.refuse_endpoint({200, 1, "system busy"});
         },
         true, "WARN 飞书长连接失败：1 system busy"},
        {"internal error",
         [](FakeFeishu& f) {
             f.refuse_endpoint({200, 1000040343, "internal"});
         },
         true, "WARN 飞书长连接失败：1000040343 internal"},
        {"http 502",
         [](FakeFeishu& f) {
             f.refuse_endpoint({502, 5000, "gateway"});
         },
         true, "WARN 飞书长连接失败：连接地址请求失败（HTTP 502，5000 gateway）"},
        {"handshake 514", [](FakeFeishu& f) { f.refuse_handshakes(514, "1"); }, true, nullptr},
        {"forbidden",
         [](FakeFeishu& f) {
             f.refuse_endpoint({200, 403, "forbidden"});
         },
         false, "ERROR 飞书长连接无法建立：403 forbidden"},
        {"over the connection limit",
         [](FakeFeishu& f) {
             f.refuse_endpoint({200, 1000040350, "exceeded"});
         },
         false, "ERROR 飞书长连接无法建立：1000040350 exceeded"},
        {"handshake 403", [](FakeFeishu& f) { f.refuse_handshakes(403, ""); }, false, nullptr},
        {"handshake limit", [](FakeFeishu& f) { f.refuse_handshakes(514, "1000040350"); }, false,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFeishu fake;
        c.script(fake);
        Client client(fake);
        if (c.connects) {
            EXPECT_TRUE(fake.wait_open());
            EXPECT_EQ(fake.endpoint_requests(), 2);
        } else {
            EXPECT_TRUE(client.ended_within(10s)) << "a refusal ends run()";
            EXPECT_EQ(fake.connections(), 0);
            EXPECT_EQ(fake.endpoint_requests(), 1);
        }
        // Handshake cases log nothing specific enough to check, so their log is nullptr.
        if (c.log) {
            EXPECT_TRUE(client.wait_log(c.log));
        }
    }
}

// With ReconnectCount 2 from the platform config, the drop is followed by 2 refused attempts. That
// gives 1 + 2 = 3 endpoint requests before run() gives up and logs an ERROR.
TEST(FeishuLongConnection, ReconnectAttemptsAreCounted) {
    test::FakeFeishuSettings settings;
    settings.client_config["ReconnectCount"] = 2;
    FakeFeishu fake(settings);
    Client client(fake);
    ASSERT_TRUE(fake.wait_open());
    fake.refuse_endpoint({503, 1, "busy"}, 10);
    fake.drop_connections();
    ASSERT_TRUE(client.ended_within(10s));
    EXPECT_EQ(fake.endpoint_requests(), 1 + 2);
    EXPECT_TRUE(client.wait_log("ERROR 飞书长连接重试次数已用完"));
}

TEST(FeishuLongConnection, PlainWebSocketOnlyToLoopback) {
    test::FakeFeishuSettings settings;
    // Refused before any connection is tried, so nothing leaves this machine.
    settings.ws_url = "ws://192.0.2.1:1/ws/v2?service_id=1";
    FakeFeishu fake(settings);
    Client client(fake);
    ASSERT_TRUE(client.ended_within(10s));
    EXPECT_TRUE(client.wait_log("ERROR 飞书长连接无法建立：长连接地址未使用加密连接"));
}

// With PingInterval 1 in the platform's client config, at least three pings must arrive within the
// default wait of wait_frames_of_type.
TEST(FeishuLongConnection, PongTimingDrivesThePings) {
    test::FakeFeishuSettings settings;
    settings.client_config["PingInterval"] = 1;
    FakeFeishu fake(settings);
    Client client(fake);
    ASSERT_TRUE(fake.wait_frames_of_type("ping", 3));
}

// stop() on an open connection must end run() and close the socket, each within a second.
TEST(FeishuLongConnection, StopEndsTheConnectionAtOnce) {
    FakeFeishu fake;
    Client client(fake);
    ASSERT_TRUE(fake.wait_open());
    const auto asked = std::chrono::steady_clock::now();
    client.connection().stop();
    EXPECT_TRUE(client.ended_within(1s));
    EXPECT_TRUE(fake.wait_closed(1s));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
}

// The endpoint request is refused once with ReconnectInterval 600 configured. stop() during the
// wait before the retry must end run() within a second instead of after the pause.
TEST(FeishuLongConnection, StopDuringTheReconnectPauseEndsAtOnce) {
    test::FakeFeishuSettings settings;
    settings.client_config["ReconnectInterval"] = 600;
    FakeFeishu fake(settings);
    fake.refuse_endpoint({200, 1, "busy"});
    Client client(fake);
    ASSERT_TRUE(client.wait_log("WARN 飞书长连接失败：1 busy"));
    client.connection().stop();
    EXPECT_TRUE(client.ended_within(1s));
}

// Covers a retried endpoint request, a refused handshake, a garbage frame and a drop, which
// together produce at least four log lines. The inner block checks the lines while the Client
// still runs; the Client is stopped and joined when the block ends.
TEST(FeishuLongConnection, TheSecretIsNeverLogged) {
    FakeFeishu fake;
    fake.refuse_endpoint({200, 1, "busy"});
    fake.refuse_handshakes(514, "1");
    {
        Client client(fake);
        ASSERT_TRUE(fake.wait_open());
        fake.push_raw("garbage");
        fake.drop_connections();
        ASSERT_TRUE(fake.wait_connections(2));
        for (const std::string& line : client.logs()) {
            EXPECT_EQ(line.find(test::FAKE_APP_SECRET), std::string::npos) << line;
        }
        EXPECT_GE(client.logs().size(), 4u);
    }
}

}  // namespace
}  // namespace qm::feishu
