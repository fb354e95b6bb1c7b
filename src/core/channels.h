#pragma once

// The QQ and WeChat channels: they read a desktop chat program's self-chat window every few
// seconds, hand the newest message to the window's message handler, and paste replies back
// into the window. QQ is read through the window's accessible text elements, WeChat through a
// picture of the window and OCR. Neither checks a sender: the window's owner process is what
// is checked.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/chat_channel.h"
#include "core/reader_module.h"
#include "platform/chat_desktop.h"
#include "platform/ocr.h"

namespace qm {

// One line for the channel log; the window writes it at INFO on the log channel "channel".
using ChannelLog = std::function<void(const std::string& line)>;

inline constexpr std::string_view QQ_WINDOW_TITLE = "我的手机";
inline constexpr std::string_view WECHAT_WINDOW_TITLE = "文件传输助手";
inline constexpr double QQ_POLL_SECONDS = 2.0;
inline constexpr double WECHAT_POLL_SECONDS = 3.0;

// QQ reads the elements between these screen rows (top at least, bottom at most).
inline constexpr int QQ_REGION_TOP = 350;
inline constexpr int QQ_REGION_BOTTOM = 687;

// WeChat reads this part of the window picture: the message pane above the input box.
inline constexpr int WECHAT_CROP_LEFT = 8;
inline constexpr int WECHAT_CROP_TOP = 78;
inline constexpr int WECHAT_CROP_RIGHT_INSET = 8;
inline constexpr int WECHAT_CROP_BOTTOM = 500;
// WeChat's input box lies this far above the window's bottom edge.
inline constexpr int WECHAT_INPUT_FROM_BOTTOM = 75;

// The pause between the key events of a paste.
inline constexpr std::chrono::milliseconds KEY_PAUSE{20};
// How long QQ waits for its window to appear in a cycle.
inline constexpr std::chrono::milliseconds QQ_WINDOW_WAIT{200};
// Code points of a reply shown in the reply log line.
inline constexpr std::size_t REPLY_LOG_LENGTH = 80;

// Lower-case hexadecimal SHA-256 of the text trimmed of surrounding white space (64 digits).
std::string message_fingerprint(std::string_view text);

// QQ's own control labels, file sizes and time stamps, which are never messages.
bool is_ignored_qq_text(std::string_view trimmed_text);

// The newest message among QQ's text elements: the lowest candidate of the read region, on
// equal tops the one further right, then the larger text. Texts come back trimmed.
std::optional<std::string> newest_qq_message(const std::vector<platform::AccessibleText>& elements);

// A WeChat line is read only when it is "Quenmoral" or "/codex", alone or followed by a space.
bool is_wechat_command(std::string_view trimmed_text);

// The newest command among WeChat's OCR lines: the lowest (smallest corner y), then the larger
// text.
std::optional<std::string> newest_wechat_command(const std::vector<platform::OcrLine>& lines);

// The window picture cut to WeChat's message pane; rows past the picture's bottom are black.
// Throws std::runtime_error for a window too narrow to hold the pane.
platform::RgbImage crop_wechat_capture(const platform::RgbImage& window_image);

class DesktopChatChannel : public ChatChannel {
  public:
    ~DesktopChatChannel() override;
    DesktopChatChannel(const DesktopChatChannel&) = delete;
    DesktopChatChannel& operator=(const DesktopChatChannel&) = delete;

    // Starts the listener and writes the start line; nothing happens while it listens.
    void start() override;
    // Writes the stop line (also when not running); the listener ends at once if it is
    // pausing, else when its current cycle is done.
    void stop() override;

    // Pastes one reply into the chat window and sends it with Enter: the reply callback given
    // to the handler, callable from any thread. Throws std::runtime_error with the user's
    // sentence; a window that fails the process check never receives the text.
    void send(const std::string& text);

    // True while the listener thread runs.
    bool listening() const;
    // The pause between two cycles.
    std::chrono::duration<double> poll_period() const { return poll_period_; }

    // One read cycle without its pause: failures are written as the channel's failure line.
    // Reachable for tests; the listener calls it.
    void _cycle();

  protected:
    struct Profile {
        std::string channel;                     // "qq", "wechat"
        std::string title;                       // window title, also the conversation
        std::vector<std::string> process_names;  // the owner's executable, letter case ignored
        std::string thread_name;
        std::string log_name;  // "QQ ", "微信"
        double default_poll_seconds = 2.0;
        std::chrono::milliseconds window_wait{0};
        // The newest message of the window, trimmed; nullopt when there is none.
        std::function<std::optional<std::string>(const platform::DesktopWindow&)> read_newest;
        // Puts the keyboard into the window's input box.
        std::function<void(const platform::DesktopWindow&)> focus_input;
    };

    DesktopChatChannel(Profile profile, MessageHandler on_message, ChannelLog log,
                       std::optional<double> poll_seconds, platform::ChatDesktop desktop);

  private:
    struct Shared;

    void listen();

    // What a reply needs, shared with the reply callbacks so a late reply after the channel
    // is gone fails cleanly instead of touching a destroyed channel.
    std::shared_ptr<Shared> shared_;
    MessageHandler on_message_;
    std::chrono::duration<double> poll_period_;

    // Guards stop_requested_ and listening_; the listener decides to end under it, so a start
    // never races an ending listener.
    mutable std::mutex mutex_;
    std::condition_variable stop_signal_;
    bool stop_requested_ = false;
    bool listening_ = false;
    std::thread listener_;

    // Used by the listener alone.
    std::string last_fingerprint;
};

class QQChannel final : public DesktopChatChannel {
  public:
    QQChannel(MessageHandler on_message, ChannelLog log,
              std::optional<double> poll_seconds = std::nullopt,
              platform::ChatDesktop desktop = platform::system_chat_desktop());
};

class WeChatChannel final : public DesktopChatChannel {
  public:
    // The OCR engine is made with the channel; it loads its language data on first use.
    WeChatChannel(MessageHandler on_message, ChannelLog log,
                  std::optional<double> poll_seconds = std::nullopt,
                  platform::ChatDesktop desktop = platform::system_chat_desktop(),
                  std::shared_ptr<platform::OcrEngine> ocr = readers::make_ocr_engine());
};

}  // namespace qm
