/*
 * Owns the QQ, WeChat and Feishu bot channels and switches between them from the shared settings.
 * The constructor builds all three and starts none. start_bot copies the Feishu App ID and
 * allow-list under the settings lock, reads the secret from the secret store, and checks both
 * before it touches the bot. The apply and start methods write the start and enable flags back to
 * the settings, then save them.
 */
#include "core/chat_control.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/reader_module.h"
#include "core/secret_store.h"

namespace qm {
namespace {

// Configures the bot from the settings and the stored secret and starts it.
void start_bot(FeishuChannel& bot, AppSettings& settings, const SecretStore& secrets) {
    // The secret is read before the settings lock is taken, and configure runs only after the lock
    // is released.
    const std::string secret = secrets.get(SECRET_FEISHU_APP_SECRET);
    std::string app_id;
    std::vector<std::string> allow_users;
    {
        auto lock = settings.lock();
        app_id = settings.feishu_app_id;
        allow_users = settings.feishu_allow_users;
    }
    // Both checks come before configure, so missing credentials leave the bot as it was.
    if (app_id.empty() || secret.empty()) {
        throw std::runtime_error(std::string(FEISHU_BOT_CREDENTIALS_MISSING));
    }
    bot.configure(app_id, secret, allow_users);
    bot.start();
}

}  // namespace

ChatControl::ChatControl(AppSettings& settings, SecretStore& secrets, MessageHandler on_message,
                         ChannelLog log, ChatPlatform platform)
    : settings_(settings), secrets_(secrets) {
    // Read once here; later changes to poll_seconds do not reach channels that are already built.
    double poll_seconds = 0;
    {
        auto lock = settings_.lock();
        poll_seconds = settings_.poll_seconds;
    }
    std::shared_ptr<platform::OcrEngine> ocr = platform.ocr;
    // A null engine from ChatPlatform falls back to the readers module's engine. Only WeChat
    // receives one.
    if (!ocr) {
        ocr = readers::make_ocr_engine();
    }
    // The handler and log are copied into QQ and WeChat and moved only into Feishu, so Feishu must
    // be built last.
    qq_ = std::make_unique<QQChannel>(on_message, log, poll_seconds, platform.desktop);
    wechat_ = std::make_unique<WeChatChannel>(on_message, log, poll_seconds, platform.desktop,
                                              std::move(ocr));
    feishu_ = std::make_unique<FeishuChannel>(std::move(on_message), std::move(log),
                                              std::move(platform.feishu));
}

ChatControl::~ChatControl() = default;

void ChatControl::start_qq() {
    qq_->start();
}

void ChatControl::start_wechat() {
    wechat_->start();
}

void ChatControl::start_feishu() {
    // start_bot throws before the flag is set, so a failed start saves nothing.
    start_bot(*feishu_, settings_, secrets_);
    {
        auto lock = settings_.lock();
        settings_.feishu_enabled = true;
    }
    settings_.save();
}

void ChatControl::stop_feishu() {
    feishu_->stop();
    {
        auto lock = settings_.lock();
        settings_.feishu_enabled = false;
    }
    settings_.save();
}

void ChatControl::apply_control_channel() {
    std::string channel;
    {
        auto lock = settings_.lock();
        channel = settings_.control_channel;
        // For "feishu" or any other value both start flags become false, and they are only saved
        // by the final save below.
        settings_.start_wechat = channel == "wechat";
        settings_.start_qq = channel == "qq";
    }
    // Each branch stops the other two channels before it starts its own.
    if (channel == "feishu") {
        qq_->stop();
        wechat_->stop();
        start_feishu();
    } else if (channel == "wechat") {
        qq_->stop();
        stop_feishu();
        start_wechat();
    } else {
        // Any unknown value, including an empty one, falls through to QQ.
        wechat_->stop();
        stop_feishu();
        start_qq();
    }
    // Skipped when a start throws, although the start flags above were already changed in memory.
    settings_.save();
}

void ChatControl::start_enabled_channels() noexcept {
    bool feishu_enabled = false;
    std::string channel;
    {
        auto lock = settings_.lock();
        feishu_enabled = settings_.feishu_enabled;
        channel = settings_.control_channel;
    }
    try {
        // feishu_enabled wins over control_channel. A control_channel of "feishu" with
        // feishu_enabled off starts nothing.
        if (feishu_enabled) {
            // Already on in the settings: nothing to save.
            start_bot(*feishu_, settings_, secrets_);
        } else if (channel == "qq" || channel == "wechat") {
            // This also calls stop_feishu, which saves feishu_enabled off. That changes nothing
            // here, because it was already off.
            apply_control_channel();
        }
    } catch (const std::exception&) {
        // The program starts without that channel; the user turns it on in the settings.
    }
}

}  // namespace qm
