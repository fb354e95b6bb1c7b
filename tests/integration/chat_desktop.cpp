// The QQ and WeChat channels against a real desktop: an X server, the accessibility bus, real
// Tesseract, and a chat window program named like the real clients.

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

constexpr auto DEADLINE = 60s;

TEST(ChatDesktop, QQCommandReachesTheHandlerOnceAndTheReplyIsPasted) {
    FakeChatProgram qq(DesktopSession::shared(), "qq", "我的手机", "qq");
    qq.add_message("Quenmoral 查看状态");
    qq.sync();
    ChannelRecorder recorder;
    QQChannel channel(recorder.handler(), recorder.log(), 0.1);
    channel.start();
    ASSERT_TRUE(recorder.wait_for_calls(1, DEADLINE)) << testing::PrintToString(recorder.lines());
    ASSERT_TRUE(qq.wait_for_sent(1, DEADLINE)) << testing::PrintToString(recorder.lines());
    EXPECT_EQ(qq.sent()[0].text, "QuenmoralAI：收到 Quenmoral 查看状态");
    EXPECT_EQ(qq.clipboard(), "QuenmoralAI：收到 Quenmoral 查看状态");
}

TEST(ChatDesktop, WeChatCommandIsReadByOcr) {
    FakeChatProgram wechat(DesktopSession::shared(), "wechat", "文件传输助手", "wechat");
    wechat.add_message("Quenmoral 修复测试");
    wechat.sync();
    ChannelRecorder recorder;
    WeChatChannel channel(recorder.handler(), recorder.log(), 0.1);
    channel.start();
    ASSERT_TRUE(recorder.wait_for_calls(1, DEADLINE)) << testing::PrintToString(recorder.lines());
    EXPECT_EQ(recorder.calls()[0].text, "Quenmoral 修复测试");
    ASSERT_TRUE(wechat.wait_for_sent(1, DEADLINE)) << testing::PrintToString(recorder.lines());
    EXPECT_EQ(wechat.sent()[0].text, "QuenmoralAI：收到 Quenmoral 修复测试");
}

}  // namespace
}  // namespace qm
