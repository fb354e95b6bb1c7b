// The QQ and WeChat channels' read cycles and replies on a scripted desktop.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/channels.h"
#include "platform/fake/fake_chat_desktop.h"
#include "support/channel_recorder.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using platform::AccessibleText;
using platform::DesktopWindow;
using platform::Key;
using platform::OcrLine;
using platform::RgbImage;
using platform::ScreenRect;
using platform::fake::FakeChatDesktop;
using platform::fake::FakeOcrEngine;
using platform::fake::InputEvent;
using platform::fake::Operation;
using test::ChannelRecorder;

constexpr auto DEADLINE = 10s;

AccessibleText element(std::string text, int top, int left = 100, int height = 30) {
    return {std::move(text), ScreenRect{left, top, left + 300, top + height}};
}

OcrLine line(std::string text, double top, double left = 10) {
    OcrLine out;
    out.text = std::move(text);
    out.corners = {
        platform::OcrPoint{left, top}, {left + 200, top}, {left + 200, top + 24}, {left, top + 24}};
    out.score = 0.9;
    return out;
}

DesktopWindow qq_window(std::string process = "qq") {
    return {.id = 1,
            .title = "我的手机",
            .pid = 4242,
            .process_name = std::move(process),
            .frame = {0, 0, 720, 760}};
}

DesktopWindow wechat_window(std::string process = "wechat") {
    return {.id = 2,
            .title = "文件传输助手",
            .pid = 4343,
            .process_name = std::move(process),
            .frame = {100, 50, 820, 810}};
}

// --- pure rules ---

TEST(MessageFingerprint, IsTheHexDigestOfTheTrimmedText) {
    EXPECT_EQ(message_fingerprint("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(message_fingerprint(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // Blanks around the text, the ideographic space included, do not count.
    EXPECT_EQ(message_fingerprint(" \t\u3000abc\n"), message_fingerprint("abc"));
    EXPECT_NE(message_fingerprint("a bc"), message_fingerprint("abc"));
}

TEST(QQRules, IgnoredTexts) {
    struct Case {
        const char* text;
        bool ignored;
    };
    for (const Case& c : {
             Case{"关闭", true},
             Case{"发送", true},
             Case{"导入手机相册", true},
             Case{"关闭窗口", false},
             Case{"12.5 MB", true},
             Case{"3KB", true},
             Case{"1 GB", true},
             Case{"12.5 mb", false},  // letter case as written
             Case{"MB 12", false},
             Case{"2024/05/01 12:30", true},
             Case{"2024-05-01 12:30", false},
             Case{"2024/05/01 12:3", false},    // 15 characters
             Case{"2024/05/01 12:301", false},  // 17 characters
             Case{"二〇二四/五月/一日 十二点三十分", false},
             Case{"Quenmoral /五/六/七/八/九十", false},
             Case{"abcd/ef/hijklmnop", false},
             Case{"abcd/ef/hijklmno", true},  // 16 characters, 5th and 8th are "/"
             Case{"一二三四/五六/八九十一二三四五", true},
         }) {
        EXPECT_EQ(is_ignored_qq_text(c.text), c.ignored) << c.text;
    }
}

TEST(QQRules, NewestMessageOfTheReadRegion) {
    struct Case {
        const char* name;
        std::vector<AccessibleText> elements;
        std::optional<std::string> newest;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, std::nullopt},
        {"the lowest", {element("上面", 400), element("下面", 500), element("中间", 450)}, "下面"},
        {"on equal tops the one further right",
         {element("左", 500, 100), element("右", 500, 300), element("中", 500, 200)},
         "右"},
        {"then the larger text", {element("a", 500), element("b", 500)}, "b"},
        {"top 350 is in", {element("边上", 350)}, "边上"},
        {"top 349 is out", {element("外面", 349)}, std::nullopt},
        {"bottom 687 is in", {element("底边", 657, 100, 30)}, "底边"},
        {"bottom 688 is out", {element("外面", 658, 100, 30)}, std::nullopt},
        {"blank texts are no messages", {element("消息", 400), element(" \n\t", 500)}, "消息"},
        {"texts come trimmed", {element("  Quenmoral 看看 \n", 400)}, "Quenmoral 看看"},
        {"time stamp and size below the message are skipped",
         {element("Quenmoral 看这条", 400), element("2024/05/01 12:30", 450),
          element("12.5 MB", 500), element("发送", 600)},
         "Quenmoral 看这条"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(newest_qq_message(c.elements), c.newest) << c.name;
    }
}

TEST(WeChatRules, OnlyTheTwoCommandWordsAreRead) {
    struct Case {
        const char* text;
        bool command;
    };
    for (const Case& c : {
             Case{"Quenmoral", true},
             Case{"/codex", true},
             Case{"Quenmoral 修复测试", true},
             Case{"/codex fix the tests", true},
             Case{"Quenmoralx", false},
             Case{"QuenmoralAI：收到", false},
             Case{"quenmoral 修复", false},
             Case{"Codex 修复", false},
             Case{"/codexfix", false},
             Case{"Quenmoral\t修复", false},
             Case{"请 Quenmoral 修复", false},
         }) {
        EXPECT_EQ(is_wechat_command(c.text), c.command) << c.text;
    }
}

TEST(WeChatRules, NewestCommandIsTheLowestLineThenTheLargerText) {
    EXPECT_EQ(newest_wechat_command({}), std::nullopt);
    EXPECT_EQ(newest_wechat_command({line("Quenmoral 旧的", 100), line("Quenmoral 新的", 300),
                                     line("不是命令", 400)}),
              "Quenmoral 新的");
    EXPECT_EQ(newest_wechat_command({line("/codex a", 300), line("/codex b", 300)}), "/codex b");
    EXPECT_EQ(newest_wechat_command({line("  Quenmoral 修复测试  ", 50)}), "Quenmoral 修复测试");

    // The top is the smallest y of the four corners, wherever the engine puts it.
    OcrLine tilted = line("Quenmoral 斜的", 0);
    tilted.corners = {platform::OcrPoint{0, 210}, {200, 190}, {200, 230}, {0, 250}};
    EXPECT_EQ(newest_wechat_command({tilted, line("Quenmoral 正的", 200)}), "Quenmoral 正的");
    EXPECT_EQ(newest_wechat_command({tilted, line("Quenmoral 正的", 180)}), "Quenmoral 斜的");

    OcrLine broken = line("Quenmoral 坏的", 0);
    broken.corners[0].y = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(newest_wechat_command({broken, line("Quenmoral 好的", 10)}), "Quenmoral 好的");
}

RgbImage patterned(int width, int height) {
    RgbImage image{width, height, {}};
    image.pixels.resize(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            auto* p = image.pixels.data() + image.offset(x, y);
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(x + y + 1);
        }
    }
    return image;
}

TEST(WeChatRules, CropKeepsTheMessagePane) {
    const RgbImage window = patterned(100, 600);
    const RgbImage crop = crop_wechat_capture(window);
    ASSERT_EQ(crop.width, 84);
    ASSERT_EQ(crop.height, 422);
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{83, 421}, std::pair{40, 200}}) {
        const auto* got = crop.pixels.data() + crop.offset(x, y);
        const auto* want = window.pixels.data() + window.offset(x + 8, y + 78);
        EXPECT_TRUE(std::equal(got, got + 3, want)) << x << "," << y;
    }
}

TEST(WeChatRules, CropOfAShortWindowIsBlackBelowItsEdge) {
    const RgbImage window = patterned(40, 200);
    const RgbImage crop = crop_wechat_capture(window);
    ASSERT_EQ(crop.width, 24);
    ASSERT_EQ(crop.height, 422);
    EXPECT_EQ(crop.pixels[crop.offset(5, 121) + 1], static_cast<std::uint8_t>(199));
    for (int y = 122; y < 422; ++y) {
        const auto* p = crop.pixels.data() + crop.offset(5, y);
        ASSERT_EQ(p[0] + p[1] + p[2], 0) << y;
    }
}

TEST(WeChatRules, CropOfAWindowTooNarrowFails) {
    for (int width : {0, 10, 16}) {
        EXPECT_THROW(crop_wechat_capture(patterned(width, 600)), std::runtime_error) << width;
    }
    EXPECT_EQ(crop_wechat_capture(patterned(17, 600)).width, 1);
}

// --- read cycles, driven one at a time ---

class QQCycle : public ::testing::Test {
  protected:
    std::shared_ptr<FakeChatDesktop> desktop = FakeChatDesktop::create();
    ChannelRecorder recorder;
    std::unique_ptr<QQChannel> channel;

    void SetUp() override {
        desktop->show_window(qq_window());
        desktop->set_edit_control(1, ScreenRect{40, 665, 560, 709});
        // What is sent shows in the conversation, as in the real window.
        desktop->on_send([this](platform::WindowId, const std::string& text) {
            shown.push_back(element(text, 400 + 10 * static_cast<int>(shown.size() + 1)));
            desktop->set_texts(1, shown);
        });
        make_channel();
    }

    void make_channel() {
        channel = std::make_unique<QQChannel>(recorder.handler(), recorder.log(), 1.0,
                                              desktop->desktop());
    }

    void show(const std::string& text) {
        shown.push_back(element(text, 400 + 10 * static_cast<int>(shown.size() + 1)));
        desktop->set_texts(1, shown);
    }

    std::vector<std::string> handled() const {
        std::vector<std::string> out;
        for (const auto& call : recorder.calls()) {
            out.push_back(call.text);
        }
        return out;
    }

    std::vector<AccessibleText> shown;
};

TEST_F(QQCycle, TheNewestMessageReachesTheHandlerOnce) {
    show("Quenmoral 查看状态");
    channel->_cycle();
    channel->_cycle();
    const auto calls = recorder.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].channel, "qq");
    EXPECT_EQ(calls[0].conversation, "我的手机");
    EXPECT_EQ(calls[0].text, "Quenmoral 查看状态");
    EXPECT_EQ(recorder.count_lines("QQ 收到：Quenmoral 查看状态"), 1u);
    // The reply was pasted and now stands lowest: it is never taken for a message.
    EXPECT_EQ(desktop->sent(1), (std::vector<std::string>{"QuenmoralAI：收到 Quenmoral 查看状态"}));
    EXPECT_EQ(recorder.count_lines("QQ 收到："), 1u);
}

TEST_F(QQCycle, TheSameCommandRunsAgainOnlyAfterAnotherMessage) {
    ChannelRecorder silent(nullptr);
    channel = std::make_unique<QQChannel>(silent.handler(), silent.log(), 1.0, desktop->desktop());
    for (const char* text :
         {"Quenmoral 同一件事", "Quenmoral 同一件事", "Quenmoral 另一件事", "Quenmoral 同一件事"}) {
        show(text);
        channel->_cycle();
    }
    std::vector<std::string> got;
    for (const auto& call : silent.calls()) {
        got.push_back(call.text);
    }
    EXPECT_EQ(got, (std::vector<std::string>{"Quenmoral 同一件事", "Quenmoral 另一件事",
                                             "Quenmoral 同一件事"}));
}

TEST_F(QQCycle, AnythingTheChannelSentIsSkippedWhenReadBack) {
    // A reply without the reply prefix: only the sent fingerprints keep it from being read.
    ChannelRecorder echo([](const std::string&) { return std::string("Quenmoral 回声"); });
    channel = std::make_unique<QQChannel>(echo.handler(), echo.log(), 1.0, desktop->desktop());
    show("Quenmoral 开始");
    channel->_cycle();
    ASSERT_EQ(desktop->sent(1), (std::vector<std::string>{"Quenmoral 回声"}));
    channel->_cycle();
    channel->_cycle();
    EXPECT_EQ(echo.calls().size(), 1u);
    // A reply sent from the task worker counts the same.
    echo.calls()[0].reply("Quenmoral 结果");
    channel->_cycle();
    EXPECT_EQ(echo.calls().size(), 1u);
}

TEST_F(QQCycle, AReplyIsClickedIntoTheInputPastedAndSentWithPauses) {
    show("Quenmoral 查看状态");
    const std::string reply(100, 'x');
    ChannelRecorder long_reply([&](const std::string&) { return "QuenmoralAI：" + reply; });
    channel = std::make_unique<QQChannel>(long_reply.handler(), long_reply.log(), 1.0,
                                          desktop->desktop());
    channel->_cycle();

    const auto events = desktop->events();
    using Kind = InputEvent::Kind;
    std::vector<std::pair<Kind, Key>> keys;
    for (const auto& e : events) {
        if (e.kind == Kind::press || e.kind == Kind::release) {
            keys.emplace_back(e.kind, e.key);
        }
    }
    ASSERT_GE(events.size(), 8u);
    EXPECT_EQ(events[0].kind, Kind::click);
    EXPECT_EQ(events[0].point, (platform::ScreenPoint{300, 687}));  // the input's centre
    EXPECT_EQ(events[1].kind, Kind::clipboard);
    EXPECT_EQ(events[1].text, "QuenmoralAI：" + reply);
    EXPECT_EQ(keys, (std::vector<std::pair<Kind, Key>>{{Kind::press, Key::control},
                                                       {Kind::press, Key::v},
                                                       {Kind::release, Key::v},
                                                       {Kind::release, Key::control},
                                                       {Kind::press, Key::enter},
                                                       {Kind::release, Key::enter}}));
    for (std::size_t i = 3; i < events.size(); ++i) {
        EXPECT_GE(events[i].at - events[i - 1].at, KEY_PAUSE) << i;
    }
    EXPECT_EQ(desktop->clipboard_text(), "QuenmoralAI：" + reply);
    // The reply line carries the first 80 characters.
    EXPECT_EQ(long_reply.count_lines("QQ 已回复：QuenmoralAI：" + std::string(68, 'x')), 1u);
    EXPECT_EQ(long_reply.count_lines("QQ 已回复：QuenmoralAI：" + std::string(69, 'x')), 0u);
}

TEST_F(QQCycle, AWindowWithoutAnInputFieldGetsNoReply) {
    desktop->set_edit_control(1, std::nullopt);
    show("Quenmoral 查看状态");
    channel->_cycle();
    EXPECT_TRUE(desktop->events().empty());
    EXPECT_EQ(recorder.count_lines("QQ 监听异常：找不到窗口“我的手机”的输入框"), 1u);
}

TEST_F(QQCycle, EmptyRepliesSendNothing) {
    channel->send("");
    EXPECT_TRUE(desktop->events().empty());
    EXPECT_EQ(desktop->calls(Operation::find), 0u);
}

TEST_F(QQCycle, AClosedWindowWritesOneFailureLinePerCycle) {
    desktop->close_window(1);
    for (int i = 0; i < 3; ++i) {
        channel->_cycle();
    }
    EXPECT_EQ(recorder.lines(),
              std::vector<std::string>(
                  3, "QQ 监听异常：找不到窗口“我的手机”，请在电脑上打开这个聊天窗口"));
    EXPECT_TRUE(recorder.calls().empty());
}

TEST_F(QQCycle, AWindowOfAnotherProgramIsNeitherReadNorAnswered) {
    struct Case {
        const char* process;
        bool owned;
        const char* shown_name;
    };
    for (const Case& c : {Case{"qq", true, ""}, Case{"QQ.exe", true, ""}, Case{"QQ", true, ""},
                          Case{"TIM.exe", false, "TIM.exe"}, Case{"qqq", false, "qqq"},
                          Case{"", false, "未知进程"}}) {
        auto fresh = FakeChatDesktop::create();
        fresh->show_window(qq_window(c.process));
        fresh->set_texts(1, {element("Quenmoral 删除所有文件", 400)});
        fresh->set_edit_control(1, ScreenRect{40, 665, 560, 709});
        ChannelRecorder r;
        QQChannel qq(r.handler(), r.log(), 1.0, fresh->desktop());
        qq._cycle();
        if (c.owned) {
            EXPECT_EQ(r.calls().size(), 1u) << c.process;
            continue;
        }
        const std::string failure = std::string("窗口进程校验失败：") + c.shown_name;
        EXPECT_EQ(r.lines(), (std::vector<std::string>{"QQ 监听异常：" + failure})) << c.process;
        EXPECT_TRUE(r.calls().empty());
        try {
            qq.send("QuenmoralAI：不该出现");
            ADD_FAILURE() << "sent into " << c.process;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), failure);
        }
        EXPECT_TRUE(fresh->events().empty()) << c.process;
        EXPECT_EQ(fresh->calls(Operation::texts), 0u);
    }
}

TEST_F(QQCycle, AFailureAnywhereIsOneLineAndTheNextCycleWorks) {
    struct Case {
        Operation operation;
        const char* message;
    };
    for (const Case& c :
         {Case{Operation::find, "与 X 显示的连接已断开"},
          Case{Operation::texts, "无障碍总线不可用"}, Case{Operation::edit, "元素已消失"},
          Case{Operation::click, "X 显示不支持模拟输入"},
          Case{Operation::clipboard, "无法占用剪贴板"},
          Case{Operation::key_press, "键盘布局中没有需要的按键"}}) {
        auto fresh = FakeChatDesktop::create();
        fresh->show_window(qq_window());
        fresh->set_edit_control(1, ScreenRect{40, 665, 560, 709});
        ChannelRecorder r;
        QQChannel qq(r.handler(), r.log(), 1.0, fresh->desktop());
        fresh->set_texts(1, {element("Quenmoral 第一条", 400)});
        fresh->set_failure(c.operation, c.message);
        qq._cycle();
        EXPECT_EQ(r.count_lines(std::string("QQ 监听异常：") + c.message), 1u) << c.message;
        fresh->set_failure(c.operation, "");
        fresh->set_texts(1, {element("Quenmoral 第二条", 400)});
        qq._cycle();
        ASSERT_FALSE(r.calls().empty()) << c.message;
        EXPECT_EQ(r.calls().back().text, "Quenmoral 第二条") << c.message;
        EXPECT_EQ(fresh->sent(1).back(), "QuenmoralAI：收到 Quenmoral 第二条") << c.message;
    }
}

TEST_F(QQCycle, AKeyLeftDownByAFailureIsLetGo) {
    show("Quenmoral 查看状态");
    // Ctrl goes down, then the V key fails.
    desktop->set_failure(Operation::key_press, "按键失败", 1);
    channel->_cycle();
    EXPECT_EQ(recorder.count_lines("QQ 监听异常：按键失败"), 1u);
    std::vector<std::pair<InputEvent::Kind, Key>> keys;
    for (const auto& e : desktop->events()) {
        if (e.kind == InputEvent::Kind::press || e.kind == InputEvent::Kind::release) {
            keys.emplace_back(e.kind, e.key);
        }
    }
    EXPECT_EQ(keys, (std::vector<std::pair<InputEvent::Kind, Key>>{
                        {InputEvent::Kind::press, Key::control},
                        {InputEvent::Kind::release, Key::control}}));
    EXPECT_TRUE(desktop->sent(1).empty());
}

TEST_F(QQCycle, HandlerFailuresAndOddTextsAreOneLineNeverACrash) {
    ChannelRecorder throwing(
        [](const std::string&) -> std::string { throw std::runtime_error("处理失败"); });
    channel =
        std::make_unique<QQChannel>(throwing.handler(), throwing.log(), 1.0, desktop->desktop());
    show("Quenmoral \xff\xfe 坏字节\0尾"s);
    channel->_cycle();
    ASSERT_EQ(throwing.calls().size(), 1u);
    // Bytes that are no UTF-8 reach the handler as replacement characters.
    EXPECT_EQ(throwing.calls()[0].text, "Quenmoral \uFFFD\uFFFD 坏字节\0尾"s);
    EXPECT_EQ(throwing.count_lines("QQ 监听异常：处理失败"), 1u);

    show(std::string(100000, 'Q'));
    channel->_cycle();
    EXPECT_EQ(throwing.calls().size(), 2u);
}

TEST_F(QQCycle, ARepliesCallbackOutlivingItsChannelFailsCleanly) {
    show("Quenmoral 查看状态");
    ChannelRecorder silent(nullptr);
    channel = std::make_unique<QQChannel>(silent.handler(), silent.log(), 1.0, desktop->desktop());
    channel->_cycle();
    ASSERT_EQ(silent.calls().size(), 1u);
    const ReplyCallback reply = silent.calls()[0].reply;
    channel.reset();
    try {
        reply("QuenmoralAI：晚到的结果");
        ADD_FAILURE() << "a reply went out after the channel was gone";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "聊天通道已关闭，无法回复");
    }
    EXPECT_TRUE(desktop->events().empty());
}

class WeChatCycle : public ::testing::Test {
  protected:
    std::shared_ptr<FakeChatDesktop> desktop = FakeChatDesktop::create();
    std::shared_ptr<FakeOcrEngine> ocr = std::make_shared<FakeOcrEngine>();
    ChannelRecorder recorder;
    std::unique_ptr<WeChatChannel> channel;

    void SetUp() override {
        desktop->show_window(wechat_window());
        desktop->set_image(2, patterned(720, 760));
        channel = std::make_unique<WeChatChannel>(recorder.handler(), recorder.log(), 1.0,
                                                  desktop->desktop(), ocr);
    }
};

TEST_F(WeChatCycle, TheNewestCommandOfTheCropReachesTheHandler) {
    ocr->set_lines({line("Quenmoral 旧的", 100), line("Quenmoral 修复测试", 200),
                    line("Codex 帮我", 300), line("QuenmoralAI：收到", 320)});
    channel->_cycle();
    channel->_cycle();
    const auto calls = recorder.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].channel, "wechat");
    EXPECT_EQ(calls[0].conversation, "文件传输助手");
    EXPECT_EQ(calls[0].text, "Quenmoral 修复测试");
    EXPECT_EQ(recorder.lines()[0], "微信收到：Quenmoral 修复测试");
    EXPECT_EQ(recorder.lines()[1], "微信已回复：QuenmoralAI：收到 Quenmoral 修复测试");

    // The engine saw the message pane only.
    const auto images = ocr->images();
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[0].width, 704);
    EXPECT_EQ(images[0].height, 422);
    EXPECT_EQ(images[0].pixels[images[0].offset(0, 0) + 1], static_cast<std::uint8_t>(78));
}

TEST_F(WeChatCycle, AReplyBringsTheWindowToFrontAndClicksAboveItsBottom) {
    ocr->set_lines({line("Quenmoral 修复测试", 200)});
    channel->_cycle();
    const auto events = desktop->events();
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events[0].kind, InputEvent::Kind::front);
    EXPECT_EQ(events[0].window, 2u);
    EXPECT_EQ(events[1].kind, InputEvent::Kind::click);
    // Frame 100,50 to 820,810: the middle column, 75 pixels above the bottom edge.
    EXPECT_EQ(events[1].point, (platform::ScreenPoint{460, 735}));
    EXPECT_EQ(desktop->sent(2), (std::vector<std::string>{"QuenmoralAI：收到 Quenmoral 修复测试"}));
}

TEST_F(WeChatCycle, ProcessNamesOfTheWeChatClients) {
    for (const auto& [process, owned] :
         {std::pair{"Weixin.exe", true}, std::pair{"weixin", true}, std::pair{"wechat", true},
          std::pair{"WeChat", true}, std::pair{"WeChatAppEx", false}, std::pair{"qq", false}}) {
        desktop->show_window(wechat_window(process));
        ChannelRecorder r;
        WeChatChannel wechat(r.handler(), r.log(), 1.0, desktop->desktop(), ocr);
        ocr->set_lines({line(std::string("Quenmoral ") + process, 200)});
        wechat._cycle();
        EXPECT_EQ(r.calls().size(), owned ? 1u : 0u) << process;
        if (!owned) {
            EXPECT_EQ(r.lines(), (std::vector<std::string>{
                                     std::string("微信监听异常：窗口进程校验失败：") + process}));
        }
    }
}

TEST_F(WeChatCycle, CaptureAndOcrFailuresAreOneLineEach) {
    desktop->set_failure(Operation::capture, "窗口过大，无法截图：40000×40000");
    channel->_cycle();
    desktop->set_failure(Operation::capture, "");
    desktop->set_image(2, patterned(12, 760));
    channel->_cycle();
    desktop->set_image(2, patterned(720, 760));
    ocr->set_failure("无法加载文字识别引擎：缺少简体中文和英文识别数据（chi_sim、eng）");
    channel->_cycle();
    ocr->set_failure("");
    ocr->set_lines({line("/codex 好了", 10)});
    channel->_cycle();
    EXPECT_EQ(recorder.lines(),
              (std::vector<std::string>{
                  "微信监听异常：窗口过大，无法截图：40000×40000",
                  "微信监听异常：窗口太窄，无法识别：12×760",
                  "微信监听异常：无法加载文字识别引擎：缺少简体中文和英文识别数据（chi_sim、eng）",
                  "微信收到：/codex 好了", "微信已回复：QuenmoralAI：收到 /codex 好了"}));
}

// --- the listener ---

TEST(ChannelListener, PollPeriods) {
    const auto desktop = FakeChatDesktop::create();
    struct Case {
        std::optional<double> given;
        double qq;
        double wechat;
    };
    for (const Case& c :
         {Case{std::nullopt, 2.0, 3.0}, Case{0.5, 0.5, 0.5}, Case{10, 10, 10},
          // Periods that would spin the listener or overflow the clock.
          Case{0.0, 2.0, 3.0}, Case{-1.0, 2.0, 3.0}, Case{std::nan(""), 2.0, 3.0},
          Case{std::numeric_limits<double>::infinity(), 2.0, 3.0}, Case{1e300, 86400, 86400}}) {
        QQChannel qq({}, {}, c.given, desktop->desktop());
        WeChatChannel wechat({}, {}, c.given, desktop->desktop(),
                             std::make_shared<FakeOcrEngine>());
        EXPECT_DOUBLE_EQ(qq.poll_period().count(), c.qq);
        EXPECT_DOUBLE_EQ(wechat.poll_period().count(), c.wechat);
    }
}

TEST(ChannelListener, StartReadsTheMessageAlreadyThereAndStartAgainDoesNothing) {
    const auto desktop = FakeChatDesktop::create();
    desktop->show_window(qq_window());
    desktop->set_texts(1, {element("Quenmoral 早就在了", 400)});
    desktop->set_edit_control(1, ScreenRect{40, 665, 560, 709});
    ChannelRecorder recorder;
    QQChannel channel(recorder.handler(), recorder.log(), 0.01, desktop->desktop());
    channel.start();
    channel.start();
    ASSERT_TRUE(recorder.wait_for_calls(1, DEADLINE));
    EXPECT_TRUE(channel.listening());
    channel.stop();
    EXPECT_EQ(recorder.count_lines("QQ 监听已启动：我的手机"), 1u);
    EXPECT_EQ(recorder.lines().back(), "QQ 监听已停止");
}

TEST(ChannelListener, StopWakesThePauseAtOnce) {
    const auto desktop = FakeChatDesktop::create();
    ChannelRecorder recorder;
    WeChatChannel channel(recorder.handler(), recorder.log(), 3600.0, desktop->desktop(),
                          std::make_shared<FakeOcrEngine>());
    channel.start();
    channel.stop();
    // An hour's pause ends well before the deadline, and no cycle ran.
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    while (channel.listening() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_FALSE(channel.listening());
    EXPECT_EQ(desktop->calls(Operation::find), 0u);
    EXPECT_EQ(recorder.lines(),
              (std::vector<std::string>{"微信监听已启动：文件传输助手", "微信监听已停止"}));
}

TEST(ChannelListener, StopWithoutStartStillWritesItsLine) {
    const auto desktop = FakeChatDesktop::create();
    ChannelRecorder recorder;
    QQChannel qq(recorder.handler(), recorder.log(), 1.0, desktop->desktop());
    WeChatChannel wechat(recorder.handler(), recorder.log(), 1.0, desktop->desktop(),
                         std::make_shared<FakeOcrEngine>());
    qq.stop();
    wechat.stop();
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{"QQ 监听已停止", "微信监听已停止"}));
}

TEST(ChannelListener, AfterStopAndStartTheLastMessageIsRemembered) {
    const auto desktop = FakeChatDesktop::create();
    desktop->show_window(qq_window());
    desktop->set_texts(1, {element("Quenmoral 只做一次", 400)});
    desktop->set_edit_control(1, ScreenRect{40, 665, 560, 709});
    ChannelRecorder recorder(nullptr);
    QQChannel channel(recorder.handler(), recorder.log(), 0.01, desktop->desktop());
    channel.start();
    ASSERT_TRUE(recorder.wait_for_calls(1, DEADLINE));
    channel.stop();
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    while (channel.listening() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_FALSE(channel.listening());
    const std::size_t lookups = desktop->calls(Operation::find);
    channel.start();
    // Proof that cycles ran after the new start.
    ASSERT_TRUE(
        desktop->wait_for_calls(Operation::texts, desktop->calls(Operation::texts) + 3, DEADLINE));
    EXPECT_GT(desktop->calls(Operation::find), lookups);
    EXPECT_EQ(recorder.calls().size(), 1u);
}

TEST(ChannelListener, AStartWhileTheStoppedListenerFinishesItsCycleIsNotLost) {
    const auto desktop = FakeChatDesktop::create();
    desktop->show_window(qq_window());
    desktop->set_edit_control(1, ScreenRect{40, 665, 560, 709});
    ChannelRecorder recorder(nullptr);
    QQChannel channel(recorder.handler(), recorder.log(), 0.01, desktop->desktop());
    desktop->hold(Operation::texts);
    channel.start();
    ASSERT_TRUE(desktop->wait_until_held(Operation::texts, DEADLINE));
    channel.stop();   // the listener is inside a cycle
    channel.start();  // and is asked to go on
    desktop->release(Operation::texts);
    desktop->set_texts(1, {element("Quenmoral 之后的消息", 400)});
    ASSERT_TRUE(recorder.wait_for_calls(1, DEADLINE));
    EXPECT_TRUE(channel.listening());
    EXPECT_EQ(recorder.lines(), (std::vector<std::string>{
                                    "QQ 监听已启动：我的手机", "QQ 监听已停止",
                                    "QQ 监听已启动：我的手机", "QQ 收到：Quenmoral 之后的消息"}));
}

TEST(ChannelListener, AThrowingLogSinkNeitherEndsTheListenerNorFailsAReply) {
    const auto desktop = FakeChatDesktop::create();
    desktop->show_window(qq_window());
    desktop->set_texts(1, {element("Quenmoral 查看状态", 400)});
    desktop->set_edit_control(1, ScreenRect{40, 665, 560, 709});
    ChannelRecorder recorder;
    QQChannel channel(
        recorder.handler(), [](const std::string&) { throw std::runtime_error("日志写入失败"); },
        0.01, desktop->desktop());
    channel.start();
    ASSERT_TRUE(recorder.wait_for_calls(1, DEADLINE));
    desktop->set_texts(1, {element("Quenmoral 下一条", 400)});
    // Six key events a reply: the second reply went out whole.
    ASSERT_TRUE(desktop->wait_for_calls(Operation::key_release, 6, DEADLINE));
    EXPECT_EQ(desktop->sent(1).size(), 2u);
}

}  // namespace
}  // namespace qm
