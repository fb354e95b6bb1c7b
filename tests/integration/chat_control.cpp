// Which chat channel runs: the control operations and the start-up choice over the real
// channels (QQ and WeChat on a scripted desktop, the Feishu bot against the fake Feishu
// platform), with a real settings file and secret store.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/chat_control.h"
#include "fakes/feishu/fake_feishu.h"
#include "platform/fake/fake_chat_desktop.h"
#include "support/channel_recorder.h"
#include "support/gate.h"
#include "support/test_env.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

constexpr const char* QQ_STOPPED = "QQ 监听已停止";
constexpr const char* WECHAT_STOPPED = "微信监听已停止";
constexpr const char* FEISHU_STOPPED = "飞书连接已停止";
constexpr const char* QQ_STARTED = "QQ 监听已启动：我的手机";
constexpr const char* WECHAT_STARTED = "微信监听已启动：文件传输助手";
constexpr const char* FEISHU_STARTED = "飞书官方长连接已启动";

struct Running {
    bool qq = false;
    bool wechat = false;
    bool feishu = false;
    bool operator==(const Running&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Running& r) {
    return out << "qq=" << r.qq << " wechat=" << r.wechat << " feishu=" << r.feishu;
}

// One setup: settings in a file of their own, saved once with the markers start_qq and
// start_wechat on (so a later save shows), the secret stored when given, and the channels.
class Rig {
  public:
    Rig(const std::string& control_channel, const std::string& app_id,
        const std::optional<std::string>& secret, bool feishu_enabled = false) {
        settings.control_channel = control_channel;
        settings.feishu_app_id = app_id;
        settings.feishu_enabled = feishu_enabled;
        settings.feishu_allow_users = {"ou_a"};
        // A long pause: the listeners are only started and stopped here.
        settings.poll_seconds = 60;
        settings.start_qq = true;
        settings.start_wechat = true;
        settings.save();
        if (secret) {
            secrets.set(SECRET_FEISHU_APP_SECRET, *secret);
        }
        ChatPlatform platform;
        platform.desktop = desktop->desktop();
        platform.feishu.domain = fake.domain();
        control.emplace(settings, secrets, recorder.handler(), recorder.log(), platform);
    }

    void start(const Running& running) {
        if (running.qq) {
            control->start_qq();
        }
        if (running.wechat) {
            control->start_wechat();
        }
        if (running.feishu) {
            control->start_feishu();
            ASSERT_TRUE(fake.wait_open());
        }
    }

    Running running() const {
        return {control->qq().listening(), control->wechat().listening(),
                control->feishu().listening()};
    }

    // A stopped desktop listener ends at its pause, just after stop() returns.
    Running settled(const Running& expected) const {
        test::poll_until([&] { return running() == expected; }, 5s);
        return running();
    }

    nlohmann::json saved() const { return nlohmann::json::parse(test::read_text(settings.path())); }

    std::size_t lines(const std::string& line) const {
        const auto all = recorder.lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }

    std::size_t start_lines() const {
        return lines(QQ_STARTED) + lines(WECHAT_STARTED) + lines(FEISHU_STARTED);
    }

    test::TempDir dir;
    AppSettings settings{default_settings_values(), dir / "config.json"};
    SecretStore secrets{dir / "secrets.json"};
    std::shared_ptr<platform::fake::FakeChatDesktop> desktop =
        platform::fake::FakeChatDesktop::create();
    test::FakeFeishu fake;
    test::ChannelRecorder recorder;
    std::optional<ChatControl> control;
};

TEST(ChatControl, ApplyControlChannelLeavesTheChosenChannelRunning) {
    const std::string missing(FEISHU_BOT_CREDENTIALS_MISSING);
    struct Case {
        const char* name;
        std::string channel;
        std::string app_id;
        std::optional<std::string> secret;
        Running before;
        Running after;
        std::string error;  // empty: no failure
        // In the file afterwards (both markers still on: nothing was saved).
        bool start_qq;
        bool start_wechat;
        bool feishu_enabled;
        std::vector<std::string> stop_lines;
        std::vector<std::string> start_lines;
    };
    const std::vector<Case> cases{
        {"feishu with credentials",
         "feishu",
         test::FAKE_APP_ID,
         test::FAKE_APP_SECRET,
         {true, true, false},
         {false, false, true},
         "",
         false,
         false,
         true,
         {QQ_STOPPED, WECHAT_STOPPED},
         {FEISHU_STARTED}},
        {"feishu without secret",
         "feishu",
         test::FAKE_APP_ID,
         std::nullopt,
         {true, false, false},
         {false, false, false},
         missing,
         true,
         true,
         false,
         {QQ_STOPPED, WECHAT_STOPPED},
         {}},
        {"feishu without app id",
         "feishu",
         "",
         test::FAKE_APP_SECRET,
         {false, true, false},
         {false, false, false},
         missing,
         true,
         true,
         false,
         {QQ_STOPPED, WECHAT_STOPPED},
         {}},
        {"wechat stops the bot",
         "wechat",
         test::FAKE_APP_ID,
         test::FAKE_APP_SECRET,
         {true, false, true},
         {false, true, false},
         "",
         false,
         true,
         false,
         {QQ_STOPPED, FEISHU_STOPPED},
         {WECHAT_STARTED}},
        {"qq",
         "qq",
         "",
         std::nullopt,
         {false, true, false},
         {true, false, false},
         "",
         true,
         false,
         false,
         {WECHAT_STOPPED, FEISHU_STOPPED},
         {QQ_STARTED}},
        {"qq already running starts nothing new",
         "qq",
         "",
         std::nullopt,
         {true, false, false},
         {true, false, false},
         "",
         true,
         false,
         false,
         {WECHAT_STOPPED, FEISHU_STOPPED},
         {}},
        {"an unknown value counts as qq",
         "telegram",
         "",
         std::nullopt,
         {false, false, false},
         {true, false, false},
         "",
         false,
         false,
         false,
         {WECHAT_STOPPED, FEISHU_STOPPED},
         {QQ_STARTED}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.channel, c.app_id, c.secret);
        rig.start(c.before);
        const std::size_t starts_before = rig.start_lines();

        std::string error;
        try {
            rig.control->apply_control_channel();
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(rig.settled(c.after), c.after);
        if (c.after.feishu) {
            EXPECT_TRUE(rig.fake.wait_open());
        }

        const nlohmann::json file = rig.saved();
        EXPECT_EQ(file.at("start_qq").get<bool>(), c.start_qq);
        EXPECT_EQ(file.at("start_wechat").get<bool>(), c.start_wechat);
        EXPECT_EQ(file.at("feishu_enabled").get<bool>(), c.feishu_enabled);
        // Stopping writes its line also for a channel that was not running.
        for (const std::string& line : c.stop_lines) {
            EXPECT_EQ(rig.lines(line), 1u) << line;
        }
        EXPECT_EQ(rig.start_lines() - starts_before, c.start_lines.size());
        for (const std::string& line : c.start_lines) {
            EXPECT_EQ(rig.lines(line), 1u) << line;
        }
    }
}

TEST(ChatControl, StartUpRunsTheEnabledChannelAndIgnoresRefusals) {
    struct Case {
        const char* name;
        bool feishu_enabled;
        std::string channel;
        std::optional<std::string> secret;
        Running after;
    };
    const std::vector<Case> cases{
        {"the bot wins over qq", true, "qq", test::FAKE_APP_SECRET, {false, false, true}},
        {"the bot without secret starts nothing", true, "qq", std::nullopt, {}},
        {"wechat", false, "wechat", std::nullopt, {false, true, false}},
        {"qq", false, "qq", std::nullopt, {true, false, false}},
        {"feishu chosen but not enabled", false, "feishu", test::FAKE_APP_SECRET, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.channel, test::FAKE_APP_ID, c.secret, c.feishu_enabled);
        rig.control->start_enabled_channels();
        EXPECT_EQ(rig.settled(c.after), c.after);
        if (c.after.feishu) {
            EXPECT_TRUE(rig.fake.wait_open());
        }
        if (c.after == Running{}) {
            // Refused in silence: no line at all, and the settings as they were.
            EXPECT_TRUE(rig.recorder.lines().empty());
            EXPECT_EQ(rig.saved().at("feishu_enabled").get<bool>(), c.feishu_enabled);
        }
    }
}

TEST(ChatControl, EndsWithEveryListenerRunningWithinBoundedTime) {
    auto rig = std::make_unique<Rig>("feishu", test::FAKE_APP_ID, test::FAKE_APP_SECRET);
    rig->start({true, true, true});
    ASSERT_EQ(rig->running(), (Running{true, true, true}));
    auto ended = std::async(std::launch::async, [&] { rig->control.reset(); });
    ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(rig->fake.wait_closed());
}

}  // namespace
}  // namespace qm
