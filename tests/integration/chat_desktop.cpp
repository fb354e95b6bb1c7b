// The QQ and WeChat channels against a real desktop: an X server, the accessibility bus, real
// Tesseract, XTest input, our clipboard owner, and a chat window program named like the real
// clients.

#include <gtest/gtest.h>

#include "core/channels.h"
#include "support/channel_recorder.h"
#include "support/desktop_session.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::ChannelRecorder;
using test::DesktopSession;
using test::FakeChatProgram;

// Generous: the OCR engine loads its language data in the first cycle, and the machine is
// shared.
constexpr auto DEADLINE = 90s;
constexpr double POLL_SECONDS = 0.1;

std::vector<std::string> texts(const ChannelRecorder& recorder) {
    std::vector<std::string> out;
    for (const auto& call : recorder.calls()) {
        out.push_back(call.text);
    }
    return out;
}

std::string reply_to(const std::string& text) {
    return "QuenmoralAI：收到 " + text;
}

// The chat window of `program` (qq, wechat or another name), already showing `messages`.
std::unique_ptr<FakeChatProgram> chat_window(const std::string& program, const std::string& title,
                                             std::initializer_list<const char*> messages) {
    auto window = std::make_unique<FakeChatProgram>(DesktopSession::shared(), program, title,
                                                    program == "wechat" ? "wechat" : "qq");
    for (const char* message : messages) {
        window->add_message(message);
    }
    window->sync();
    return window;
}

TEST(ChatDesktop, QQCommandReachesTheHandlerOnceAndTheReplyIsPastedAndSent) {
    auto window = chat_window("qq", "我的手机", {"Quenmoral 查看状态"});
    FakeChatProgram& qq = *window;
    ChannelRecorder recorder;
    QQChannel channel(recorder.handler(), recorder.log(), POLL_SECONDS);
    channel.start();

    ASSERT_TRUE(qq.wait_for_sent(1, DEADLINE)) << testing::PrintToString(recorder.lines());
    const auto calls = recorder.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].channel, "qq");
    EXPECT_EQ(calls[0].conversation, "我的手机");
    EXPECT_EQ(calls[0].text, "Quenmoral 查看状态");
    EXPECT_EQ(qq.sent()[0].text, reply_to("Quenmoral 查看状态"));
    // The paste came from the clipboard, which still holds the reply.
    EXPECT_EQ(qq.sent()[0].clipboard, reply_to("Quenmoral 查看状态"));
    EXPECT_EQ(qq.clipboard(), reply_to("Quenmoral 查看状态"));
    // The reply line follows the keys, after the program has already taken the text.
    EXPECT_TRUE(
        recorder.wait_for_lines("QQ 已回复：" + reply_to("Quenmoral 查看状态"), 1, DEADLINE));

    // The reply now stands lowest in the window; the next message is the next call, with
    // nothing read in between.
    qq.add_message("Quenmoral 第二件事");
    ASSERT_TRUE(qq.wait_for_sent(2, DEADLINE));
    EXPECT_EQ(texts(recorder),
              (std::vector<std::string>{"Quenmoral 查看状态", "Quenmoral 第二件事"}));
    EXPECT_EQ(recorder.count_lines("QQ 收到："), 2u);
}

TEST(ChatDesktop, WeChatCommandIsReadByOcrFromTheCapturedWindow) {
    // The last line has no command word: it is never read.
    auto window = chat_window("wechat", "文件传输助手",
                              {"今天先不做", "Quenmoral 修复测试", "Codex 帮我看看"});
    FakeChatProgram& wechat = *window;
    ChannelRecorder recorder;
    WeChatChannel channel(recorder.handler(), recorder.log(), POLL_SECONDS);
    channel.start();

    ASSERT_TRUE(wechat.wait_for_sent(1, DEADLINE)) << testing::PrintToString(recorder.lines());
    ASSERT_EQ(texts(recorder), (std::vector<std::string>{"Quenmoral 修复测试"}));
    EXPECT_EQ(recorder.calls()[0].channel, "wechat");
    EXPECT_EQ(recorder.calls()[0].conversation, "文件传输助手");
    EXPECT_EQ(wechat.sent()[0].text, reply_to("Quenmoral 修复测试"));
    EXPECT_EQ(wechat.clipboard(), reply_to("Quenmoral 修复测试"));

    wechat.add_message("/codex 运行测试");
    ASSERT_TRUE(wechat.wait_for_sent(2, DEADLINE)) << testing::PrintToString(recorder.lines());
    EXPECT_EQ(texts(recorder), (std::vector<std::string>{"Quenmoral 修复测试", "/codex 运行测试"}));
}

TEST(ChatDesktop, QQSkipsTimeStampsAndFileSizesBelowTheLastMessage) {
    auto window =
        chat_window("qq", "我的手机", {"Quenmoral 看这条", "2024/05/01 12:30", "12.5 MB"});
    FakeChatProgram& qq = *window;
    ChannelRecorder recorder;
    QQChannel channel(recorder.handler(), recorder.log(), POLL_SECONDS);
    channel.start();

    ASSERT_TRUE(qq.wait_for_sent(1, DEADLINE)) << testing::PrintToString(recorder.lines());
    EXPECT_EQ(texts(recorder), (std::vector<std::string>{"Quenmoral 看这条"}));
}

TEST(ChatDesktop, TheSameCommandTwiceInARowRunsOnceAndAgainAfterAnotherMessage) {
    auto window = chat_window("qq", "我的手机", {});
    FakeChatProgram& qq = *window;
    // Replies are left out here, so the two commands stand right after each other.
    ChannelRecorder recorder(nullptr);
    QQChannel channel(recorder.handler(), recorder.log(), POLL_SECONDS);
    channel.start();

    qq.add_message("Quenmoral 同一件事");
    ASSERT_TRUE(recorder.wait_for_calls(1, DEADLINE)) << testing::PrintToString(recorder.lines());
    qq.add_message("Quenmoral 同一件事");
    qq.add_message("Quenmoral 另一件事");
    ASSERT_TRUE(recorder.wait_for_calls(2, DEADLINE));
    qq.add_message("Quenmoral 同一件事");
    ASSERT_TRUE(recorder.wait_for_calls(3, DEADLINE));
    EXPECT_EQ(texts(recorder), (std::vector<std::string>{"Quenmoral 同一件事", "Quenmoral 另一件事",
                                                         "Quenmoral 同一件事"}));
}

TEST(ChatDesktop, AWindowOfThatTitleFromAnotherProgramFailsTheProcessCheck) {
    auto window = chat_window("fake_chat_window", "我的手机", {"Quenmoral 删除所有文件"});
    FakeChatProgram& other = *window;
    ChannelRecorder recorder;
    QQChannel channel(recorder.handler(), recorder.log(), POLL_SECONDS);
    channel.start();

    const std::string failure = "QQ 监听异常：窗口进程校验失败：fake_chat_window";
    ASSERT_TRUE(recorder.wait_for_lines(failure, 3, DEADLINE))
        << testing::PrintToString(recorder.lines());
    EXPECT_TRUE(recorder.calls().empty());
    // A reply never reaches that window, and the clipboard is left alone.
    EXPECT_THROW(
        {
            try {
                channel.send("QuenmoralAI：不该出现");
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "窗口进程校验失败：fake_chat_window");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_NE(other.clipboard(), "QuenmoralAI：不该出现");
    EXPECT_TRUE(other.sent().empty());
}

TEST(ChatDesktop, AClosedWindowWritesOnlyFailureLines) {
    ChannelRecorder recorder;
    auto qq = chat_window("qq", "我的手机", {"Quenmoral 开始"});
    QQChannel channel(recorder.handler(), recorder.log(), POLL_SECONDS);
    channel.start();
    ASSERT_TRUE(recorder.wait_for_lines("QQ 已回复：", 1, DEADLINE))
        << testing::PrintToString(recorder.lines());

    qq.reset();  // the user closes the chat window
    const std::string failure = "QQ 监听异常：找不到窗口“我的手机”，请在电脑上打开这个聊天窗口";
    ASSERT_TRUE(recorder.wait_for_lines(failure, 3, DEADLINE))
        << testing::PrintToString(recorder.lines());
    channel.stop();
    const auto lines = recorder.lines();
    // Start, the one exchange, then nothing but the failure line until the stop.
    ASSERT_GE(lines.size(), 7u);
    EXPECT_EQ(lines[0], "QQ 监听已启动：我的手机");
    EXPECT_EQ(lines[1], "QQ 收到：Quenmoral 开始");
    EXPECT_EQ(lines[2], "QQ 已回复：" + reply_to("Quenmoral 开始"));
    for (std::size_t i = 3; i + 1 < lines.size(); ++i) {
        EXPECT_EQ(lines[i], failure) << i;
    }
    EXPECT_EQ(lines.back(), "QQ 监听已停止");
    EXPECT_EQ(recorder.calls().size(), 1u);
}

// Without an X display (none at all, or a Wayland-only session) every cycle of both channels
// fails with a line naming the reason.
TEST(ChatDesktop, NoXDisplayFailsEveryCycleNamingTheReason) {
    struct Case {
        std::optional<std::string> wayland;
        std::string reason;
    };
    for (const Case& c : {Case{std::nullopt, "没有 X 显示：未设置 DISPLAY"},
                          Case{"wayland-0", "没有 X 显示：当前是 Wayland 会话，未设置 DISPLAY"}}) {
        test::ScopedEnv display("DISPLAY", std::nullopt);
        test::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
        ChannelRecorder recorder;
        // A desktop opened now, which has never reached a display.
        QQChannel qq(recorder.handler(), recorder.log(), POLL_SECONDS);
        WeChatChannel wechat(recorder.handler(), recorder.log(), POLL_SECONDS);
        for (int cycle = 0; cycle < 2; ++cycle) {
            qq._cycle();
            wechat._cycle();
        }
        EXPECT_EQ(recorder.lines(), (std::vector<std::string>{
                                        "QQ 监听异常：" + c.reason, "微信监听异常：" + c.reason,
                                        "QQ 监听异常：" + c.reason, "微信监听异常：" + c.reason}));
        EXPECT_THROW(qq.send("QuenmoralAI：x"), std::runtime_error);
    }
}

}  // namespace
}  // namespace qm
