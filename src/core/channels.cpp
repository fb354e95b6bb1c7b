#include "core/channels.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>

#include "core/text.h"
#include "platform/crypto.h"
#include "platform/process_table.h"
#include "platform/thread_name.h"

namespace qm {

namespace {

using platform::DesktopWindow;
using platform::Key;

// The longest pause between cycles; longer settings would overflow the clock's arithmetic.
constexpr double MAX_POLL_SECONDS = 24 * 60 * 60;

// Texts from other programs may hold bytes that are no UTF-8; they reach the handler, the log
// and the audit database as valid text.
std::string clean(std::string_view text) {
    return text::trim(text::sanitize_utf8(text));
}

std::chrono::duration<double> effective_poll_period(std::optional<double> seconds,
                                                    double fallback) {
    // Zero, negative or not-a-number periods would make the listener spin and flood the log.
    if (!seconds || !std::isfinite(*seconds) || *seconds <= 0) {
        return std::chrono::duration<double>(fallback);
    }
    return std::chrono::duration<double>(std::min(*seconds, MAX_POLL_SECONDS));
}

}  // namespace

std::string message_fingerprint(std::string_view text) {
    return platform::sha256_hex(text::trim(text));
}

bool is_ignored_qq_text(std::string_view t) {
    if (t == "关闭" || t == "发送" || t == "导入手机相册") {
        return true;
    }
    if (t.ends_with("KB") || t.ends_with("MB") || t.ends_with("GB")) {
        return true;
    }
    // Time stamps: 2024/05/01 12:30.
    if (text::code_point_count(t) == 16) {
        const std::u32string cps = text::to_u32(t);
        return cps[4] == U'/' && cps[7] == U'/';
    }
    return false;
}

std::optional<std::string> newest_qq_message(
    const std::vector<platform::AccessibleText>& elements) {
    std::optional<std::tuple<int, int, std::string>> newest;
    for (const auto& element : elements) {
        std::string t = clean(element.text);
        if (t.empty() || element.bounds.top < QQ_REGION_TOP ||
            element.bounds.bottom > QQ_REGION_BOTTOM || is_ignored_qq_text(t)) {
            continue;
        }
        auto candidate = std::make_tuple(element.bounds.top, element.bounds.left, std::move(t));
        if (!newest || candidate > *newest) {
            newest = std::move(candidate);
        }
    }
    if (!newest) {
        return std::nullopt;
    }
    return std::get<2>(std::move(*newest));
}

bool is_wechat_command(std::string_view t) {
    for (const std::string_view word :
         {std::string_view("Quenmoral"), std::string_view("/codex")}) {
        if (t == word || (t.size() > word.size() && t.starts_with(word) && t[word.size()] == ' ')) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> newest_wechat_command(const std::vector<platform::OcrLine>& lines) {
    std::optional<std::tuple<double, std::string>> newest;
    for (const auto& line : lines) {
        std::string t = clean(line.text);
        if (!is_wechat_command(t)) {
            continue;
        }
        double top = line.corners[0].y;
        for (const auto& corner : line.corners) {
            top = std::min(top, corner.y);
        }
        // A corner that is not a number would make the order meaningless.
        if (std::isnan(top)) {
            continue;
        }
        auto candidate = std::make_tuple(top, std::move(t));
        if (!newest || candidate > *newest) {
            newest = std::move(candidate);
        }
    }
    if (!newest) {
        return std::nullopt;
    }
    return std::get<1>(std::move(*newest));
}

platform::RgbImage crop_wechat_capture(const platform::RgbImage& window_image) {
    const int width = window_image.width - WECHAT_CROP_LEFT - WECHAT_CROP_RIGHT_INSET;
    if (width <= 0) {
        throw std::runtime_error("窗口太窄，无法识别：" + std::to_string(window_image.width) + "×" +
                                 std::to_string(window_image.height));
    }
    platform::RgbImage crop;
    crop.width = width;
    crop.height = WECHAT_CROP_BOTTOM - WECHAT_CROP_TOP;
    crop.pixels.assign(static_cast<std::size_t>(crop.width) * crop.height * 3, 0);
    const int rows = std::min(WECHAT_CROP_BOTTOM, window_image.height) - WECHAT_CROP_TOP;
    const auto row_bytes = static_cast<std::size_t>(width) * 3;
    for (int y = 0; y < rows; ++y) {
        const auto from =
            window_image.pixels.begin() +
            static_cast<std::ptrdiff_t>(window_image.offset(WECHAT_CROP_LEFT, WECHAT_CROP_TOP + y));
        std::copy(from, from + static_cast<std::ptrdiff_t>(row_bytes),
                  crop.pixels.begin() + static_cast<std::ptrdiff_t>(crop.offset(0, y)));
    }
    return crop;
}

struct DesktopChatChannel::Shared {
    Profile profile;
    platform::ChatDesktop desktop;
    ChannelLog log;

    std::mutex sent_mutex;  // guards sent_fingerprints: replies come from several threads
    std::set<std::string> sent_fingerprints;

    void write_log(const std::string& line) const {
        try {
            if (log) {
                log(line);
            }
        } catch (...) {
            // A failing log sink must not end the listener or fail a reply that was sent.
        }
    }

    bool was_sent(const std::string& fingerprint) {
        std::lock_guard lock(sent_mutex);
        return sent_fingerprints.contains(fingerprint);
    }

    // The chat window, looked up anew, owned by the chat program.
    DesktopWindow find_window() const {
        const auto deadline = std::chrono::steady_clock::now() + profile.window_wait;
        std::optional<DesktopWindow> window = desktop.windows->find_window(profile.title);
        while (!window && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                std::chrono::milliseconds(50), deadline - std::chrono::steady_clock::now()));
            window = desktop.windows->find_window(profile.title);
        }
        if (!window) {
            throw std::runtime_error("找不到窗口“" + profile.title +
                                     "”，请在电脑上打开这个聊天窗口");
        }
        const bool owned =
            std::any_of(profile.process_names.begin(), profile.process_names.end(),
                        [&](const std::string& name) {
                            return platform::process_name_matches(window->process_name, name);
                        });
        if (!owned) {
            const std::string name = text::sanitize_utf8(window->process_name);
            throw std::runtime_error("窗口进程校验失败：" + (name.empty() ? "未知进程" : name));
        }
        return *window;
    }

    void send(const std::string& text) {
        if (text.empty()) {
            return;
        }
        std::lock_guard paste(*desktop.paste_lock);
        const DesktopWindow window = find_window();
        profile.focus_input(window);
        desktop.clipboard->set_text(text);
        // Recorded before the keys: the chat program shows the text the moment Enter lands,
        // and the listener may read it before this call returns.
        {
            std::lock_guard lock(sent_mutex);
            sent_fingerprints.insert(message_fingerprint(text));
        }
        type_paste_and_enter();
        write_log(profile.log_name + "已回复：" + text::first_code_points(text, REPLY_LOG_LENGTH));
    }

    // Ctrl+V, then Enter, with a short pause between the key events. A key left down by a
    // failure is let go, so the user's keyboard never keeps a held Ctrl.
    void type_paste_and_enter() const {
        platform::InputDevice& input = *desktop.input;
        std::vector<Key> down;
        const auto step = [&](Key key, bool press) {
            if (press) {
                input.press(key);
                down.push_back(key);
            } else {
                input.release(key);
                std::erase(down, key);
            }
            std::this_thread::sleep_for(KEY_PAUSE);
        };
        try {
            step(Key::control, true);
            step(Key::v, true);
            step(Key::v, false);
            step(Key::control, false);
            step(Key::enter, true);
            step(Key::enter, false);
        } catch (...) {
            for (auto it = down.rbegin(); it != down.rend(); ++it) {
                try {
                    input.release(*it);
                } catch (...) {
                }
            }
            throw;
        }
    }
};

DesktopChatChannel::DesktopChatChannel(Profile profile, MessageHandler on_message, ChannelLog log,
                                       std::optional<double> poll_seconds,
                                       platform::ChatDesktop desktop)
    : shared_(std::make_shared<Shared>()),
      on_message_(std::move(on_message)),
      poll_period_(effective_poll_period(poll_seconds, profile.default_poll_seconds)) {
    shared_->profile = std::move(profile);
    shared_->desktop = std::move(desktop);
    shared_->log = std::move(log);
}

DesktopChatChannel::~DesktopChatChannel() {
    {
        std::lock_guard lock(mutex_);
        stop_requested_ = true;
    }
    stop_signal_.notify_all();
    if (listener_.joinable()) {
        listener_.join();
    }
}

void DesktopChatChannel::start() {
    {
        std::lock_guard lock(mutex_);
        if (listening_ && !stop_requested_) {
            return;
        }
        if (listening_) {
            // Stopped, but still finishing a cycle: it goes on listening instead of ending, so
            // this start is not lost.
            stop_requested_ = false;
        } else {
            if (listener_.joinable()) {
                listener_.join();  // it has already left its loop
            }
            stop_requested_ = false;
            listener_ = std::thread(&DesktopChatChannel::listen, this);
            listening_ = true;
        }
    }
    const Profile& p = shared_->profile;
    shared_->write_log(p.log_name + "监听已启动：" + p.title);
}

void DesktopChatChannel::stop() {
    {
        std::lock_guard lock(mutex_);
        stop_requested_ = true;
    }
    stop_signal_.notify_all();
    shared_->write_log(shared_->profile.log_name + "监听已停止");
}

bool DesktopChatChannel::listening() const {
    std::lock_guard lock(mutex_);
    return listening_;
}

void DesktopChatChannel::send(const std::string& text) {
    shared_->send(text);
}

void DesktopChatChannel::listen() {
    platform::set_current_thread_name(shared_->profile.thread_name.c_str());
    while (true) {
        {
            std::unique_lock lock(mutex_);
            stop_signal_.wait_for(lock, poll_period_, [&] { return stop_requested_; });
            if (stop_requested_) {
                listening_ = false;
                return;
            }
        }
        _cycle();
    }
}

void DesktopChatChannel::_cycle() {
    const Profile& p = shared_->profile;
    try {
        const DesktopWindow window = shared_->find_window();
        const std::optional<std::string> newest = p.read_newest(window);
        if (!newest) {
            return;
        }
        const std::string fingerprint = message_fingerprint(*newest);
        if (fingerprint == last_fingerprint || shared_->was_sent(fingerprint)) {
            return;
        }
        last_fingerprint = fingerprint;
        shared_->write_log(p.log_name + "收到：" + *newest);
        std::weak_ptr<Shared> weak = shared_;
        ReplyCallback reply = [weak](const std::string& text) {
            const auto shared = weak.lock();
            if (!shared) {
                throw std::runtime_error("聊天通道已关闭，无法回复");
            }
            shared->send(text);
        };
        if (on_message_) {
            on_message_(p.channel, p.title, *newest, reply);
        }
    } catch (const std::exception& error) {
        shared_->write_log(p.log_name + "监听异常：" + error.what());
    } catch (...) {
        shared_->write_log(p.log_name + "监听异常：未知错误");
    }
}

QQChannel::QQChannel(MessageHandler on_message, ChannelLog log, std::optional<double> poll_seconds,
                     platform::ChatDesktop desktop)
    : DesktopChatChannel(
          Profile{
              .channel = "qq",
              .title = std::string(QQ_WINDOW_TITLE),
              .process_names = {"QQ.exe"},
              .thread_name = "qq-listener",
              .log_name = "QQ ",
              .default_poll_seconds = QQ_POLL_SECONDS,
              .window_wait = QQ_WINDOW_WAIT,
              .read_newest =
                  [tree = desktop.accessibility](const DesktopWindow& window) {
                      return newest_qq_message(tree->text_elements(window));
                  },
              .focus_input =
                  [tree = desktop.accessibility,
                   input = desktop.input](const DesktopWindow& window) {
                      const auto edit = tree->edit_control(window);
                      if (!edit) {
                          throw std::runtime_error("找不到窗口“" + window.title + "”的输入框");
                      }
                      input->click(
                          {edit->left + edit->width() / 2, edit->top + edit->height() / 2});
                  },
          },
          std::move(on_message), std::move(log), poll_seconds, desktop) {}

WeChatChannel::WeChatChannel(MessageHandler on_message, ChannelLog log,
                             std::optional<double> poll_seconds, platform::ChatDesktop desktop,
                             std::shared_ptr<platform::OcrEngine> ocr)
    : DesktopChatChannel(
          Profile{
              .channel = "wechat",
              .title = std::string(WECHAT_WINDOW_TITLE),
              // Weixin.exe on Windows; the Linux client is wechat or weixin.
              .process_names = {"Weixin.exe", "wechat"},
              .thread_name = "wechat-listener",
              .log_name = "微信",
              .default_poll_seconds = WECHAT_POLL_SECONDS,
              .read_newest =
                  [capture = desktop.capture, ocr](const DesktopWindow& window) {
                      return newest_wechat_command(
                          ocr->recognize(crop_wechat_capture(capture->capture(window))));
                  },
              .focus_input =
                  [windows = desktop.windows, input = desktop.input](const DesktopWindow& window) {
                      windows->bring_to_front(window);
                      const platform::ScreenRect& f = window.frame;
                      input->click(
                          {f.left + f.width() / 2, f.top + f.height() - WECHAT_INPUT_FROM_BOTTOM});
                  },
          },
          std::move(on_message), std::move(log), poll_seconds, desktop) {}

}  // namespace qm
