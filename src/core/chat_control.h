#pragma once

// The window's chat channels and their control: QQ, WeChat and the Feishu bot, made once at
// start, and the operations that choose which of them runs. Called on the window thread.

#include <memory>
#include <string_view>

#include "core/channels.h"
#include "core/feishu_channel.h"
#include "core/secret_store.h"
#include "core/settings.h"
#include "platform/chat_desktop.h"
#include "platform/ocr.h"

namespace qm {

inline constexpr std::string_view FEISHU_BOT_CREDENTIALS_MISSING =
    "飞书机器人需要 App ID 和 App Secret；个人资料库请使用“扩展能力”中的飞书资料库。";

// What the channels talk to: the system's desktop and Feishu's platform, or stand-ins.
struct ChatPlatform {
    platform::ChatDesktop desktop = platform::system_chat_desktop();
    // Null: the system's engine. Either way it loads its language data at its first use, so
    // a WeChat channel that never runs costs nothing.
    std::shared_ptr<platform::OcrEngine> ocr;
    FeishuChannel::Options feishu;
};

class ChatControl {
  public:
    // Makes the QQ, WeChat and Feishu channels, in that order, with the handler, the log and
    // the poll period of the settings. Starts nothing.
    ChatControl(AppSettings& settings, SecretStore& secrets, MessageHandler on_message,
                ChannelLog log, ChatPlatform platform = {});
    // Every listener ends (without stop lines: the program is going).
    ~ChatControl();
    ChatControl(const ChatControl&) = delete;
    ChatControl& operator=(const ChatControl&) = delete;

    QQChannel& qq() const { return *qq_; }
    WeChatChannel& wechat() const { return *wechat_; }
    FeishuChannel& feishu() const { return *feishu_; }

    void start_qq();
    void start_wechat();

    // Configures the bot from the settings and the stored secret, starts it, and saves
    // `feishu_enabled` on. std::runtime_error FEISHU_BOT_CREDENTIALS_MISSING, and nothing
    // changed, without an App ID or App Secret.
    void start_feishu();
    // Stops the bot and saves `feishu_enabled` off.
    void stop_feishu();

    // Makes `control_channel` the one running chat channel and saves the settings. A failed
    // start reaches the caller and the save is skipped (the other channels are stopped by
    // then).
    void apply_control_channel();

    // At window start: the Feishu bot when `feishu_enabled`, else the control channel when it
    // is "qq" or "wechat". A channel that cannot start is left off without a word.
    void start_enabled_channels() noexcept;

  private:
    AppSettings& settings_;
    SecretStore& secrets_;
    std::unique_ptr<QQChannel> qq_;
    std::unique_ptr<WeChatChannel> wechat_;
    std::unique_ptr<FeishuChannel> feishu_;
};

}  // namespace qm
