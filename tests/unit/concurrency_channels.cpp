// Replies from task workers while the listener reads and answers: every reply goes out whole
// (one paste at a time) and none is read back as a message.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "core/channels.h"
#include "platform/fake/fake_chat_desktop.h"
#include "support/channel_recorder.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using platform::AccessibleText;
using platform::ScreenRect;
using platform::fake::FakeChatDesktop;
using platform::fake::Operation;

TEST(ChannelConcurrency, RepliesFromManyThreadsGoOutWholeAndAreNeverReadBack) {
    const auto desktop = FakeChatDesktop::create();
    desktop->show_window(
        {.id = 1, .title = "我的手机", .pid = 7, .process_name = "qq", .frame = {0, 0, 720, 760}});
    desktop->set_edit_control(1, ScreenRect{40, 665, 560, 709});
    std::mutex shown_mutex;
    std::vector<AccessibleText> shown;
    const auto show = [&](const std::string& text) {
        std::lock_guard lock(shown_mutex);
        shown.push_back({text, ScreenRect{40, 360 + static_cast<int>(shown.size()), 640, 380}});
        desktop->set_texts(1, shown);
    };
    // Sent texts appear in the window, where the listener reads them meanwhile.
    desktop->on_send([&](platform::WindowId, const std::string& text) { show(text); });

    // Answers without the reply prefix, so only the channel's own record keeps them out.
    test::ChannelRecorder recorder([](const std::string& text) { return "回答 " + text; });
    QQChannel channel(recorder.handler(), recorder.log(), 0.001, desktop->desktop());
    show("Quenmoral 开始");
    channel.start();
    ASSERT_TRUE(recorder.wait_for_calls(1, 10s));
    const ReplyCallback reply = recorder.calls()[0].reply;

    constexpr int THREADS = 3;
    constexpr int REPLIES = 4;
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < REPLIES; ++i) {
                reply("结果 " + std::to_string(t) + "-" + std::to_string(i));
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    channel.stop();
    // stop() does not wait: the listener may still be pasting the handler's own answer.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (channel.listening() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_FALSE(channel.listening());

    std::vector<std::string> expected{"回答 Quenmoral 开始"};
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < REPLIES; ++i) {
            expected.push_back("结果 " + std::to_string(t) + "-" + std::to_string(i));
        }
    }
    auto sent = desktop->sent(1);
    std::sort(sent.begin(), sent.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(recorder.calls().size(), 1u);
}

}  // namespace
}  // namespace qm
