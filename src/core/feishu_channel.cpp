/*
 * Runs the Feishu bot on two threads of its own. The listener thread runs the long connection and
 * passes each payload to receive, which dispatches message events to on_message_event. That method
 * drops re-pushed ids and queues a Job holding the current ApiClient, so the acknowledgement never
 * waits for the handler. The worker thread takes jobs in order, checks the allow-list and the
 * message type, strips mentions, and calls the message handler with a reply bound to the job's
 * client and chat. mutex_ guards configuration and connection state, and queue_mutex_ guards the
 * queue, the stop mark and the remembered ids. The log is held through a shared pointer so that
 * replies outliving the channel can still log.
 */
#include "core/feishu_channel.h"

#include <algorithm>

#include "core/text.h"
#include "platform/thread_name.h"

namespace qm {

namespace {

using feishu::ApiClient;

// Sends through `api`, logging a refusal. Shared by replies that may outlive the channel.
void deliver(ApiClient& api, const FeishuChannel::Log& log, const std::string& chat_id,
             const std::string& text) {
    // A refusal by the platform is only logged; an ApiError from a failed transport is not caught
    // here and reaches the caller.
    const feishu::ApiAnswer answer = api.send_text(chat_id, text);
    if (!answer.ok() && log)
        log("飞书回复失败：" + std::to_string(answer.code) + " " + answer.msg);
}

}  // namespace

FeishuChannel::FeishuChannel(MessageHandler on_message, Log log)
    : FeishuChannel(std::move(on_message), std::move(log), Options{}) {}

FeishuChannel::FeishuChannel(MessageHandler on_message, Log log, Options options)
    : on_message_(std::move(on_message)),
      log_(std::make_shared<const Log>(std::move(log))),
      options_(std::move(options)),
      allow_users_(std::make_shared<const std::vector<std::string>>()) {
    dispatcher_.on(feishu::MESSAGE_RECEIVE_EVENT,
                   [this](const nlohmann::json& envelope) { on_message_event(envelope); });
    // The worker starts at construction and runs until the destructor sets stopping_, whether or
    // not start() is ever called.
    worker_ = std::thread([this] { work(); });
}

// The order matters: stop the connection and join the listener so that no new events are queued,
// then wake the worker. The worker returns at stopping_ without draining, so jobs still queued are
// not processed.
FeishuChannel::~FeishuChannel() {
    {
        std::lock_guard lock(mutex_);
        if (connection_)
            connection_->stop();
    }
    join_listener();
    {
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
    }
    queue_changed_.notify_all();
    worker_.join();
}

void FeishuChannel::configure(const std::string& app_id, const std::string& app_secret,
                              const std::vector<std::string>& allow_users) {
    std::vector<std::string> users;
    for (const std::string& user : allow_users) {
        if (std::string trimmed = text::trim(user); !trimmed.empty())
            users.push_back(std::move(trimmed));
    }
    std::lock_guard lock(mutex_);
    app_id_ = text::trim(app_id);
    app_secret_ = text::trim(app_secret);
    allow_users_ = std::make_shared<const std::vector<std::string>>(std::move(users));
}

bool FeishuChannel::listening() const {
    std::lock_guard lock(mutex_);
    // The listener sets listener_done_ after run() returns, so a finished thread that has not yet
    // been joined counts as not listening; joinable() is tested first because listener_done_ is
    // null before the first start.
    return listener_.joinable() && !*listener_done_;
}

void FeishuChannel::start() {
    std::unique_lock lock(mutex_);
    // A finished listener is joined before being replaced; assigning to a std::thread that is
    // still joinable calls std::terminate.
    if (listener_.joinable()) {
        if (!*listener_done_)
            return;
        listener_.join();
    }
    if (app_id_.empty() || app_secret_.empty())
        throw std::runtime_error("请先填写飞书 App ID 和 App Secret");
    const feishu::AppCredentials credentials{options_.domain, app_id_, app_secret_};
    // A fresh client for each start; jobs queued earlier keep their old client through their own
    // shared pointer.
    api_ = std::make_shared<ApiClient>(credentials);
    const std::shared_ptr<const Log> log = log_;
    connection_ = std::make_shared<feishu::LongConnection>(
        credentials, [this](const std::string& payload) { receive(payload); },
        [log](const std::string&, const std::string& message) {
            if (*log)
                (*log)(message);
        },
        options_.connection);
    listener_done_ = std::make_shared<std::atomic<bool>>(false);
    // The thread captures the connection and the done flag by value, so it never reads the
    // channel's members, which a later start() may replace.
    listener_ = std::thread([connection = connection_, done = listener_done_] {
        platform::set_current_thread_name("feishu-listener");
        connection->run();
        *done = true;
    });
    lock.unlock();
    if (*log_)
        (*log_)("飞书官方长连接已启动");
}

void FeishuChannel::join_listener() {
    std::thread listener;
    {
        std::lock_guard lock(mutex_);
        // The listener itself may stop the channel; it cannot wait for its own end.
        if (!listener_.joinable() || listener_.get_id() == std::this_thread::get_id())
            return;
        // The thread is moved out and joined after the lock is released, because the listener's
        // on_message_event locks mutex_ and would otherwise wait for ever.
        listener = std::move(listener_);
    }
    listener.join();
}

void FeishuChannel::stop() {
    {
        std::lock_guard lock(mutex_);
        if (connection_)
            connection_->stop();
    }
    join_listener();
    if (*log_)
        (*log_)("飞书连接已停止");
}

void FeishuChannel::send(const std::string& chat_id, const std::string& text) {
    std::shared_ptr<ApiClient> api;
    {
        std::lock_guard lock(mutex_);
        api = api_;
    }
    if (!api)
        throw std::runtime_error("飞书机器人尚未启动");
    deliver(*api, *log_, chat_id, text);
}

// On the listener thread: only what the ack may wait for.
void FeishuChannel::receive(const std::string& payload) {
    try {
        // invoke returns false when no handler matched; the payload is parsed again only to name
        // its event type in the log. A parse error, or an exception from the handler, is caught
        // and logged.
        if (!dispatcher_.invoke(payload) && *log_) {
            const nlohmann::json envelope = nlohmann::json::parse(payload);
            (*log_)("飞书事件未处理：" + feishu::EventDispatcher::event_type(envelope));
        }
    } catch (const std::exception& e) {
        if (*log_)
            (*log_)(std::string("飞书消息处理异常：") + e.what());
    }
}

void FeishuChannel::on_message_event(const nlohmann::json& envelope) {
    Job job{feishu::read_received_message(envelope), nullptr};
    if (seen_before(job.message)) {
        if (*log_)
            (*log_)("飞书重复推送的消息已忽略：" + job.message.message_id);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // The client is taken at event time, so the reply uses the connection that received the
        // message.
        job.api = api_;
    }
    {
        std::lock_guard lock(queue_mutex_);
        queue_.push_back(std::move(job));
    }
    queue_changed_.notify_one();
}

bool FeishuChannel::seen_before(const feishu::ReceivedMessage& message) {
    // The platform pushes an event again, same ids, when it missed the ack; a remote command
    // must not run twice.
    const std::string event_key = "event:" + message.event_id;
    const std::string message_key = "message:" + message.message_id;
    std::lock_guard lock(queue_mutex_);
    // An empty event id is never looked up, so messages without one are matched by message id
    // alone.
    if ((!message.event_id.empty() && remembered_.count(event_key)) ||
        remembered_.count(message_key))
        return true;
    for (const std::string& key : {event_key, message_key}) {
        if (key == "event:")
            continue;
        remembered_.insert(key);
        remembered_order_.push_back(key);
    }
    // Each message stores up to two keys, so the cap is twice remembered_ids, with 0 treated as 1;
    // at the default of 1024, the oldest keys are dropped beyond 2048.
    while (remembered_order_.size() > 2 * std::max<std::size_t>(1, options_.remembered_ids)) {
        remembered_.erase(remembered_order_.front());
        remembered_order_.pop_front();
    }
    return false;
}

void FeishuChannel::work() {
    platform::set_current_thread_name("feishu-events");
    for (;;) {
        Job job;
        {
            std::unique_lock lock(queue_mutex_);
            // The predicate guards against spurious wake-ups and against a notify that arrived
            // before the wait began.
            queue_changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_)
                return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        process(job);
    }
}

void FeishuChannel::process(const Job& job) {
    const feishu::ReceivedMessage& message = job.message;
    const std::shared_ptr<const Log> log = log_;
    try {
        if (!job.api)
            throw std::runtime_error("飞书机器人尚未启动");
        std::shared_ptr<const std::vector<std::string>> allowed;
        {
            std::lock_guard lock(mutex_);
            allowed = allow_users_;
        }
        // An empty allow-list lets every sender through; otherwise an unlisted sender's open id is
        // quoted back in the refusal.
        if (!allowed->empty() &&
            std::find(allowed->begin(), allowed->end(), message.sender_open_id) == allowed->end()) {
            deliver(*job.api, *log, message.chat_id,
                    std::string(FEISHU_UNAUTHORISED_REPLY) + message.sender_open_id);
            return;
        }
        if (message.message_type != "text") {
            deliver(*job.api, *log, message.chat_id, std::string(FEISHU_TEXT_ONLY_REPLY));
            return;
        }
        // In a group the text begins with the bot's mention, before any command prefix.
        const std::string text = feishu::strip_leading_mentions(
            feishu::content_text(message.content), message.mention_keys);
        // The reply captures the client, the log and the chat id by value, not this, so the
        // handler may call it after the channel is gone.
        const ReplyCallback reply = [api = job.api, log,
                                     chat_id = message.chat_id](const std::string& answer) {
            deliver(*api, *log, chat_id, answer);
        };
        on_message_(FEISHU_CHANNEL, message.chat_id, text, reply);
    } catch (const std::exception& e) {
        if (*log)
            (*log)(std::string("飞书消息处理异常：") + e.what());
    }
}

}  // namespace qm
