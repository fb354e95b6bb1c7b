#pragma once

// The Feishu bot: a long connection to the Feishu open platform receives what users write to
// the bot; texts from allowed senders go to the window's message handler with a reply that
// answers into the same chat.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/chat_channel.h"
#include "core/feishu_client/api_client.h"
#include "core/feishu_client/events.h"
#include "core/feishu_client/long_connection.h"

namespace qm {

inline constexpr const char* FEISHU_CHANNEL = "feishu";
inline constexpr std::string_view FEISHU_TEXT_ONLY_REPLY = "QuenmoralAI：当前仅支持文本命令。";
inline constexpr std::string_view FEISHU_UNAUTHORISED_REPLY = "QuenmoralAI：未授权用户 ";

class FeishuChannel : public ChatChannel {
  public:
    // One line of the channel's log; the window writes it at INFO on channel "channel".
    using Log = std::function<void(const std::string& message)>;

    struct Options {
        std::string domain = feishu::DEFAULT_DOMAIN;
        feishu::LongConnection::Options connection;
        // How many recent event and message ids are remembered to recognise a re-push.
        std::size_t remembered_ids = 1024;
    };

    FeishuChannel(MessageHandler on_message, Log log);
    FeishuChannel(MessageHandler on_message, Log log, Options options);
    ~FeishuChannel() override;
    FeishuChannel(const FeishuChannel&) = delete;
    FeishuChannel& operator=(const FeishuChannel&) = delete;

    // Values trimmed, empty allow-list entries dropped. Takes effect at the next start().
    void configure(const std::string& app_id, const std::string& app_secret,
                   const std::vector<std::string>& allow_users);

    // Nothing while the listener runs. std::runtime_error "请先填写飞书 App ID 和 App Secret"
    // when either is empty.
    void start() override;

    // Ends the connection at once and writes the stop line, also when never started.
    void stop() override;

    // One text into a chat. A refusal by the platform is logged ("飞书回复失败：code msg");
    // a failure to reach it is thrown (feishu::ApiError), as is a send before any start.
    void send(const std::string& chat_id, const std::string& text);

    // True while the listener thread runs.
    bool listening() const;

  private:
    struct Job {
        feishu::ReceivedMessage message;
        std::shared_ptr<feishu::ApiClient> api;
    };

    void receive(const std::string& payload);
    void on_message_event(const nlohmann::json& envelope);
    bool seen_before(const feishu::ReceivedMessage& message);
    void work();
    void process(const Job& job);
    void join_listener();

    MessageHandler on_message_;
    std::shared_ptr<const Log> log_;
    Options options_;
    feishu::EventDispatcher dispatcher_;

    mutable std::mutex mutex_;  // guards the members below up to the event queue
    std::string app_id_;
    std::string app_secret_;
    std::shared_ptr<const std::vector<std::string>> allow_users_;  // replaced whole, never changed
    std::shared_ptr<feishu::ApiClient> api_;
    std::shared_ptr<feishu::LongConnection> connection_;
    std::thread listener_;
    std::shared_ptr<std::atomic<bool>> listener_done_;

    // Events wait here so the listener acks at once while replies and the handler take their
    // time on the worker.
    std::mutex queue_mutex_;  // guards the queue, the stop mark and the remembered ids
    std::condition_variable queue_changed_;
    std::deque<Job> queue_;
    bool stopping_ = false;
    std::deque<std::string> remembered_order_;
    std::set<std::string> remembered_;
    std::thread worker_;
};

}  // namespace qm
