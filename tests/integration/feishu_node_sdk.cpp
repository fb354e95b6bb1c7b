// The fake Feishu platform proven against the official Node SDK, before our client is tested
// against it: the SDK's WSClient connects, takes scripted events (whole and split) and acks
// them; its Client sends through message create. What the SDK's encoder wrote is decoded by
// our codec.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/feishu_client/frame.h"
#include "fakes/feishu/fake_feishu.h"
#include "platform/process.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(FeishuNodeSdk, ValidatesTheFakePlatform) {
    const auto node = platform::find_executable("node");
    if (!node)
        GTEST_SKIP() << "Node is not installed, so the official Feishu SDK cannot run here";
    const fs::path sdk = test::peers_dir() / "node_modules" / "@larksuiteoapi" / "node-sdk";
    ASSERT_TRUE(fs::exists(sdk)) << "the pinned Feishu SDK is missing: run `npm ci` in tests/peers";

    test::FakeFeishuSettings settings;
    settings.client_config["PingInterval"] = 1;
    test::FakeFeishu fake(settings);
    platform::Environment environment = platform::current_environment();
    environment["NODE_PATH"] = (test::peers_dir() / "node_modules").string();
    auto child = platform::ChildProcess::start(
        {*node,
         {(test::source_dir() / "tests/fakes/feishu/sdk_client.js").string(), fake.domain(),
          test::FAKE_APP_ID, test::FAKE_APP_SECRET, "2"},
         environment,
         fs::current_path()});
    auto output = std::async(std::launch::async, [&] {
        std::vector<std::string> lines;
        std::string line;
        while (child->read_line(line))
            lines.push_back(line);
        return lines;
    });

    ASSERT_TRUE(fake.wait_open(std::chrono::seconds(20)));
    // The pong's timing (PingInterval 1) reaches the SDK: pings keep coming.
    ASSERT_TRUE(fake.wait_frames_of_type("ping", 2));
    const std::string whole = fake.push_event(test::message_event({.text = "Quenmoral 你好"}));
    const auto first_ack = fake.wait_ack(whole);
    ASSERT_TRUE(first_ack) << "the SDK decoded our frame and acked it";
    const std::string split =
        fake.push_event(test::message_event({.event_id = "ev-2", .text = "第二条"}), 3);
    const auto second_ack = fake.wait_ack(split);
    ASSERT_TRUE(second_ack);

    ASSERT_EQ(output.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(child->wait(), 0);
    const std::vector<std::string> lines = output.get();
    std::vector<json> events;
    for (const std::string& line : lines) {
        if (line.rfind("EVENT ", 0) == 0)
            events.push_back(json::parse(line.substr(6)));
        EXPECT_NE(line.rfind("LOG ", 0), 0u) << line;
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event_id"], "ev-1");
    EXPECT_EQ(events[0]["open_id"], "ou_alice");
    EXPECT_EQ(json::parse(events[1]["content"].get<std::string>())["text"], "第二条");

    // Messages through the REST side, with the token the fake issued.
    const auto messages = fake.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].receive_id_type, "chat_id");
    EXPECT_EQ(messages[0].authorization, "Bearer t-fake-1");
    EXPECT_EQ(messages[0].body["receive_id"], "oc_chat");
    EXPECT_EQ(messages[0].text, "QuenmoralAI：Quenmoral 你好");

    // The SDK's ack, as our codec reads it: the frame echoed, biz_rt added, code 200.
    for (const auto& [ack, id, seq] :
         {std::tuple{*first_ack, whole, "0"}, std::tuple{*second_ack, split, "2"}}) {
        EXPECT_EQ(ack.method, feishu::FRAME_DATA);
        EXPECT_EQ(ack.service, 33);
        EXPECT_EQ(*ack.header("message_id"), id);
        EXPECT_EQ(*ack.header("seq"), seq) << "only the completing fragment is acked";
        EXPECT_NE(ack.header("biz_rt"), nullptr);
        EXPECT_EQ(json::parse(ack.payload.value_or("")), json({{"code", 200}}));
    }
    EXPECT_EQ(fake.acks_for(split), 1);

    // Every frame the SDK wrote decodes; keep one ping and one ack as samples.
    const fs::path samples = fs::current_path() / "feishu-sdk-frames";
    fs::create_directories(samples);
    for (const auto& frame : fake.received_frames()) {
        ASSERT_NE(frame.type(), "undecodable");
        EXPECT_EQ(feishu::encode_frame(frame.frame), frame.bytes)
            << "our encoder writes what the SDK's does";
        std::ofstream(samples / (frame.type() + ".bin"), std::ios::binary) << frame.bytes;
    }
}

}  // namespace
}  // namespace qm
