// The Feishu bot end to end: fake platform -> our long connection -> FeishuChannel -> the chat
// handler -> the real task service running a Codex stand-in -> the reply in the chat.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/chat_commands.h"
#include "core/feishu_channel.h"
#include "core/text.h"
#include "fakes/feishu/fake_feishu.h"
#include "support/task_watcher.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::EventSpec;
using test::FakeFeishu;

// Answers like Codex: a long answer when the prompt asks for one, a short one otherwise.
constexpr const char* CODEX_STAND_IN = R"(#!/bin/sh
for prompt; do :; done
printf '{"type":"thread.started","thread_id":"thread-1"}\n'
case "$prompt" in
  *long*) text=$(head -c 5000 /dev/zero | tr '\0' 'x') ;;
  *) text="已修好" ;;
esac
printf '{"type":"item.completed","item":{"type":"agent_message","text":"%s"}}\n' "$text"
printf '{"type":"turn.completed","usage":{"input_tokens":3,"output_tokens":2}}\n'
)";

// Fixture that wires one FakeFeishu platform, a CodexService, a ChatCommandHandler and the
// FeishuChannel under test. Members are built in declaration order and destroyed in reverse. So
// the channel, declared last, can use everything above it from its constructor. It is also
// destroyed before the mutex, condition variable and log vector its log callback writes to.
class FeishuChannelTest : public testing::Test {
  protected:
    // Runs after all members exist. It writes the shell script into bin under the name codex and
    // gives the owner read, write and execute bits, so the script can be started as the codex
    // found on PATH.
    void SetUp() override {
        fs::create_directories(bin);
        fs::create_directories(project);
        test::write_text(bin / "codex", CODEX_STAND_IN);
        fs::permissions(bin / "codex", fs::perms::owner_all);
    }

    // Points the channel at the fake's loopback domain. A reconnect interval of 1 with nonce 0
    // makes a failed or dropped connection retry after about a second, which the reconnect and
    // restart tests rely on to finish within their waits.
    FeishuChannel::Options options() const {
        FeishuChannel::Options options;
        options.domain = fake.domain();
        options.connection.initial_config.reconnect_interval = 1;
        options.connection.initial_config.reconnect_nonce = 0;
        return options;
    }

    // Started, connected, with the allow-list given.
    void start(std::vector<std::string> allow = {}) {
        // The app id is passed with a space on each side, and the connection is still expected to
        // open, so the id must be trimmed before it is used.
        channel.configure(std::string(" ") + test::FAKE_APP_ID + " ", test::FAKE_APP_SECRET, allow);
        channel.start();
        // An ASSERT inside a void helper only returns from the helper, so a failed open does not
        // stop the calling test by itself; later waits in the test then fail instead.
        ASSERT_TRUE(fake.wait_open());
    }

    // Pushes an event and waits for its ack, which comes before any slow work.
    void push(const EventSpec& spec) {
        // push_event returns the id the ack is matched by; an empty id means the event was not
        // delivered.
        const std::string id = fake.push_event(test::message_event(spec));
        ASSERT_FALSE(id.empty());
        const auto ack = fake.wait_ack(id);
        ASSERT_TRUE(ack);
        // Acks carry code 200 even for events whose handling later fails or is ignored, since the
        // ack is sent before that work.
        EXPECT_EQ(ack->payload, "{\"code\":200}");
    }

    // Blocks until a line equal to the argument has been logged, rechecking under the mutex on
    // every notify, or until the timeout (10 s by default) passes; returns whether the line was
    // seen.
    bool wait_log(const std::string& line, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex);
        return changed.wait_for(
            lock, timeout, [&] { return std::find(logs.begin(), logs.end(), line) != logs.end(); });
    }
    // Counts exact matches, so the tests can prove a line was written a given number of times
    // rather than just once.
    int count_log(const std::string& line) {
        std::lock_guard lock(mutex);
        return static_cast<int>(std::count(logs.begin(), logs.end(), line));
    }

    // Declared first because bin, project, the PATH value and the chat state are all derived from
    // it.
    test::TempDir dir;
    fs::path bin = dir / "bin";
    fs::path project = dir / "project";
    // PATH holds only bin and the system directories, so the codex that gets run is the script
    // written in SetUp and not any other installed copy.
    test::ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
    FakeFeishu fake;
    test::TaskWatcher watcher;
    CodexService service{"workspace-write", watcher.callback(), {}};
    ChatCommandHandler handler{
        service,
        [this] {
            // Built fresh on each call. It gives the handler the project folder and the temp dir.
            // The "Quenmoral" entry matches the prefix every command in these tests starts with.
            return ChatState{
                project.string(), {dir.path().string()}, {"Quenmoral", "/codex"}, true, "codex"};
        },
        {}};
    // Guards logs; changed is notified after each append so wait_log can wake.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> logs;
    FeishuChannel channel{handler.callback(),
                          [this](const std::string& line) {
                              {
                                  std::lock_guard lock(mutex);
                                  logs.push_back(line);
                              }
                              // Notified after the lock is released, so a waiter that wakes does
                              // not block straight away on the mutex.
                              changed.notify_all();
                          },
                          options()};
};

// A group message whose text starts with a mention placeholder and the prefix. Only "修复测试" should
// reach the task as its prompt, and the single reply must go back to the same chat, addressed by
// chat_id.
TEST_F(FeishuChannelTest, AGroupCommandBecomesATaskWhoseResultIsRepliedIntoTheChat) {
    start({"ou_alice"});
    EXPECT_TRUE(wait_log("飞书官方长连接已启动"));
    push({.chat_id = "oc_group",
          .chat_type = "group",
          .text = "@_user_1 Quenmoral 修复测试",
          .mentions = {"@_user_1"}});
    // 30 s, because the reply only comes after the codex script has run and the task has finished.
    const auto messages = fake.wait_messages(1, 30s);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].body["receive_id"], "oc_group");
    EXPECT_EQ(messages[0].receive_id_type, "chat_id");
    // The reply is the fixed prefix followed by the agent_message text the script prints for a
    // prompt without "long".
    EXPECT_EQ(messages[0].text, "QuenmoralAI：已修好");
    const auto tasks = service.list_tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].channel, "feishu");
    EXPECT_EQ(tasks[0].prompt, "修复测试");
}

// The prompt contains "long", so the script prints 5000 'x' characters. The task keeps all of
// them, while the reply is the prefix plus the first 4000. With a 12-code-point prefix, that makes
// 4012 code points, which satisfies the upper bound checked last.
TEST_F(FeishuChannelTest, ALongResultIsRepliedAsTheTaskShowsItWithinTheLimit) {
    start();
    push({.text = "Quenmoral long"});
    const auto messages = fake.wait_messages(1, 30s);
    ASSERT_EQ(messages.size(), 1u);
    const auto tasks = service.list_tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_GT(text::code_point_count(tasks[0].output), 1000u);
    EXPECT_EQ(messages[0].text, "QuenmoralAI：" + text::first_code_points(tasks[0].output, 4000));
    EXPECT_LE(text::code_point_count(messages[0].text),
              text::code_point_count("QuenmoralAI：") + 4000);
}

TEST_F(FeishuChannelTest, SendersOffTheListAndNonTextGetTheirAnswers) {
    // The allow-list entries carry stray spaces and include an empty string; ou_a and ou_b are
    // still expected to pass, so entries are compared after trimming.
    start({" ou_a", "", "ou_b "});
    // Each event with the reply it should get; an empty answer means no reply at all. e3 is a file
    // from an unlisted sender and gets the unauthorised reply, not the text-only one, so the
    // sender is checked before the message type. e4 has no prefix and is ignored. e5 is the bare
    // prefix and gets the help text.
    const struct {
        EventSpec spec;
        std::string answer;
    } cases[] = {
        {{.event_id = "e1", .message_id = "m1", .open_id = "ou_c"}, "QuenmoralAI：未授权用户 ou_c"},
        {{.event_id = "e2",
          .message_id = "m2",
          .open_id = "ou_a",
          .message_type = "image",
          .content = R"({"image_key":"img_1"})"},
         "QuenmoralAI：当前仅支持文本命令。"},
        {{.event_id = "e3",
          .message_id = "m3",
          .open_id = "ou_c",
          .message_type = "file",
          .content = R"({"file_key":"f"})"},
         "QuenmoralAI：未授权用户 ou_c"},
        {{.event_id = "e4", .message_id = "m4", .open_id = "ou_b", .text = "hello"}, ""},
        {{.event_id = "e5", .message_id = "m5", .open_id = "ou_b", .text = "Quenmoral"},
         std::string(HELP_REPLY)},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        push(c.spec);
        // Only non-empty answers are expected to reach the chat, in push order.
        if (!c.answer.empty())
            expected.push_back(c.answer);
    }
    // The help reply comes last, so by then every earlier answer (or none) has been sent.
    const auto messages = fake.wait_messages(expected.size());
    std::vector<std::string> texts;
    for (const auto& m : messages)
        texts.push_back(m.text);
    EXPECT_EQ(texts, expected);
    // None of these five events may start a task.
    EXPECT_TRUE(service.list_tasks().empty());
}

// ev-7 is pushed twice with the same event id, and ev-8 reuses message id om-7. Both repeats must
// be ignored and logged, leaving a single task.
TEST_F(FeishuChannelTest, ARePushedEventRunsOnce) {
    start();
    for (const auto& spec :
         {EventSpec{.event_id = "ev-7", .message_id = "om-7", .text = "Quenmoral 修复"},
          EventSpec{.event_id = "ev-7", .message_id = "om-7", .text = "Quenmoral 修复"},
          EventSpec{.event_id = "ev-8", .message_id = "om-7", .text = "Quenmoral 修复"}})
        push(spec);
    EXPECT_TRUE(wait_log("飞书重复推送的消息已忽略：om-7"));
    push({.event_id = "ev-9", .message_id = "om-9", .text = "Quenmoral"});
    // Two replies: the task's answer for om-7 and the help for ev-9. The return value is not
    // checked here, because the task and log counts below carry the assertions.
    fake.wait_messages(2, 30s);
    EXPECT_EQ(service.list_tasks().size(), 1u);
    // Two ignored pushes, the second ev-7 and ev-8, give exactly two log lines.
    EXPECT_EQ(count_log("飞书重复推送的消息已忽略：om-7"), 2);
}

// The fake refuses replies with HTTP 400 and code 230002. The failure must be logged with the
// platform's code and message, and logged exactly once, even after a second event has produced
// another reply.
TEST_F(FeishuChannelTest, ARefusedReplyIsLoggedOnceAndNotSentAgain) {
    start();
    fake.refuse_messages({400, 230002, "Bot/User can NOT be out of the chat."});
    push({.text = "Quenmoral"});
    EXPECT_TRUE(wait_log("飞书回复失败：230002 Bot/User can NOT be out of the chat."));
    push({.event_id = "ev-2", .message_id = "om-2", .text = "Quenmoral help"});
    const auto messages = fake.wait_messages(2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(count_log("飞书回复失败：230002 Bot/User can NOT be out of the chat."), 1);
}

// Three faulty events: content that is not JSON, an event type the channel does not handle, and a
// message without chat_id. Each is acked and logged. A normal event afterwards must still be
// answered, so a faulty event must not end the connection.
TEST_F(FeishuChannelTest, BadEventsAreLoggedAckedAndTheNextOneStillWorks) {
    start();
    push({.content = "not json"});
    EXPECT_TRUE(wait_log("飞书消息处理异常：消息内容不是有效的 JSON"));
    nlohmann::json other = test::message_event({.event_id = "ev-x", .message_id = "om-x"});
    other["header"]["event_type"] = "im.chat.updated_v1";
    // wait_ack is used directly because push() also asserts code 200, which is not what this part
    // checks.
    ASSERT_TRUE(fake.wait_ack(fake.push_event(other)));
    EXPECT_TRUE(wait_log("飞书事件未处理：im.chat.updated_v1"));
    nlohmann::json broken = test::message_event({.event_id = "ev-y", .message_id = "om-y"});
    broken["event"]["message"].erase("chat_id");
    ASSERT_TRUE(fake.wait_ack(fake.push_event(broken)));
    EXPECT_TRUE(wait_log("飞书消息处理异常：message 缺少 chat_id"));
    push({.event_id = "ev-z", .message_id = "om-z", .text = "Quenmoral"});
    EXPECT_EQ(fake.wait_messages(1).size(), 1u);
}

// After the platform drops the socket, a second connection must open and carry a reply; the
// one-second reconnect interval from options() keeps this quick.
TEST_F(FeishuChannelTest, ADroppedConnectionIsReestablished) {
    start();
    fake.drop_connections();
    ASSERT_TRUE(fake.wait_connections(2));
    ASSERT_TRUE(fake.wait_open());
    push({.text = "Quenmoral"});
    EXPECT_EQ(fake.wait_messages(1).size(), 1u);
}

// stop() must return within a second, close the socket and log. A later start() on the same
// channel must open a new connection, which is why the started line is counted twice.
TEST_F(FeishuChannelTest, StopEndsAtOnceAndALaterStartWorks) {
    start();
    const auto asked = std::chrono::steady_clock::now();
    channel.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_FALSE(channel.listening());
    EXPECT_TRUE(fake.wait_closed(1s));
    EXPECT_TRUE(wait_log("飞书连接已停止"));
    channel.start();
    ASSERT_TRUE(fake.wait_connections(2));
    push({.text = "Quenmoral"});
    EXPECT_EQ(fake.wait_messages(1).size(), 1u);
    EXPECT_EQ(count_log("飞书官方长连接已启动"), 2);
}

TEST_F(FeishuChannelTest, StartNeedsBothCredentials) {
    // One pair has a blank secret and the other an empty id. Both must make start() throw before
    // any endpoint request is made.
    for (const auto& [id, secret] : {std::pair{test::FAKE_APP_ID, " "}, std::pair{"", "s"}}) {
        channel.configure(id, secret, {});
        try {
            channel.start();
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "请先填写飞书 App ID 和 App Secret");
        }
    }
    EXPECT_FALSE(channel.listening());
    EXPECT_EQ(fake.endpoint_requests(), 0);
    channel.stop();
    // stop() on a channel that never started still writes the stopped line.
    EXPECT_TRUE(wait_log("飞书连接已停止")) << "written also when never started";
}

// Causes several log lines (a refused endpoint request, bad content, a refused reply, the stop).
// It then checks that at least five lines were written and that none contains the app secret.
TEST_F(FeishuChannelTest, TheSecretNeverReachesTheLog) {
    fake.refuse_endpoint({200, 1, "busy"});
    start();
    push({.content = "not json"});
    fake.refuse_messages({400, 99991672, "no permission"});
    push({.event_id = "e2", .message_id = "m2", .text = "Quenmoral"});
    ASSERT_TRUE(wait_log("飞书回复失败：99991672 no permission"));
    channel.stop();
    std::lock_guard lock(mutex);
    EXPECT_GE(logs.size(), 5u);
    for (const std::string& line : logs) {
        EXPECT_EQ(line.find(test::FAKE_APP_SECRET), std::string::npos) << line;
    }
}

}  // namespace
}  // namespace qm
