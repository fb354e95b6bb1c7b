#include "fakes/feishu/fake_feishu.h"

#include "core/feishu_client/websocket_queue.h"

#include <httplib.h>

#include <algorithm>
#include <deque>
#include <future>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace qm::test {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using nlohmann::json;
// Makes each awaited operation return its error code in a tuple instead of throwing, so every
// coroutine checks errors itself.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

}  // namespace

// Owns both servers and all state; the members from `mutex` down are shared between the io thread,
// the REST threads and test calls.
struct FakeFeishu::Impl {
    // A connection is a FrameQueue so that feishu::queue_frame can be given it; `open` starts
    // false and is true only between the WebSocket accept and the end of the read loop.
    struct Connection : feishu::FrameQueue {
        explicit Connection(tcp::socket socket) : ws(std::move(socket)) { open = false; }
        websocket::stream<beast::tcp_stream> ws;
    };

    explicit Impl(FakeFeishuSettings s) : settings(std::move(s)) {}

    // ---- WebSocket side, all on the io thread ----
    awaitable<void> accept_loop() {
        for (;;) {
            // An accept error ends the loop, and no further connections are accepted.
            auto [error, socket] = co_await acceptor.async_accept(as_tuple_awaitable);
            if (error)
                co_return;
            // Each connection is served by its own detached coroutine, which keeps it alive
            // through the shared_ptr it holds.
            asio::co_spawn(io, serve(std::make_shared<Connection>(std::move(socket))),
                           asio::detached);
        }
    }

    awaitable<void> serve(std::shared_ptr<Connection> connection) {
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // The upgrade request is read by hand, so a scripted refusal can answer it with plain HTTP
        // instead of a WebSocket handshake.
        auto [read_error, read] = co_await http::async_read(connection->ws.next_layer(), buffer,
                                                            request, as_tuple_awaitable);
        if (read_error)
            co_return;
        // Refusals are used up one per handshake, in queued order; a refused connection is neither
        // counted in `accepted` nor added to `live`.
        std::optional<std::pair<int, std::string>> refusal;
        {
            std::lock_guard lock(mutex);
            if (!handshake_refusals.empty()) {
                refusal = handshake_refusals.front();
                handshake_refusals.pop_front();
            }
        }
        if (refusal) {
            http::response<http::string_body> response{
                refusal->first == 403 ? http::status::forbidden : http::status::bad_request, 11};
            response.set("Handshake-Status", std::to_string(refusal->first));
            response.set("Handshake-Autherrcode", refusal->second);
            response.set("Handshake-Msg", "refused by the fake");
            response.prepare_payload();
            // After the refusal the coroutine returns, and the socket closes as its last owner,
            // the connection, is destroyed.
            co_await http::async_write(connection->ws.next_layer(), response, as_tuple_awaitable);
            co_return;
        }
        auto [accept_error] = co_await connection->ws.async_accept(request, as_tuple_awaitable);
        if (accept_error)
            co_return;
        // Frames are sent as binary messages.
        connection->ws.binary(true);
        connection->open = true;
        {
            std::lock_guard lock(mutex);
            // Appended at the back, so live.back() is the newest connection, the one that pushes
            // go to.
            live.push_back(connection);
            // accepted only grows, counting every successful handshake, while live shrinks as
            // connections end.
            ++accepted;
        }
        changed.notify_all();
        for (;;) {
            beast::flat_buffer message;
            auto [error, size] = co_await connection->ws.async_read(message, as_tuple_awaitable);
            if (error)
                break;
            // Runs on the io thread, so a pong queued here is ordered with pushes, which also run
            // on the io thread.
            received(connection, beast::buffers_to_string(message.data()));
        }
        // Any read error, including a close by the client or by drop_connections, ends the loop;
        // the connection then leaves `live`, which lets wait_closed succeed.
        connection->open = false;
        {
            std::lock_guard lock(mutex);
            std::erase(live, connection);
        }
        changed.notify_all();
    }

    void received(const std::shared_ptr<Connection>& connection, std::string bytes) {
        // The raw bytes are kept next to the decoded frame, so undecodable input can still be
        // inspected.
        ReceivedFrame frame{bytes, {}};
        try {
            frame.frame = feishu::decode_frame(bytes);
        } catch (const feishu::FrameError&) {
            // Bytes that do not decode are recorded with a type header of "undecodable", so
            // wait_frames_of_type can wait for them.
            frame.frame.headers.push_back({"type", "undecodable"});
        }
        // Only control frames of type ping get an answer; the pong echoes the ping's service and
        // carries the client config as its payload when pong_with_config is set.
        if (frame.frame.method == feishu::FRAME_CONTROL && frame.type() == "ping") {
            feishu::Frame pong;
            pong.service = frame.frame.service;
            pong.method = feishu::FRAME_CONTROL;
            pong.headers.push_back({"type", "pong"});
            if (settings.pong_with_config)
                pong.payload = settings.client_config.dump();
            feishu::queue_frame(connection, feishu::encode_frame(pong));
        }
        {
            std::lock_guard lock(mutex);
            // Counts frames with the data method; control frames are recorded but not counted.
            data_frames += frame.frame.method == feishu::FRAME_DATA;
            frames.push_back(std::move(frame));
        }
        changed.notify_all();
    }

    // Runs `work` on the io thread and waits for it.
    template <class Work>
    auto on_io(Work work) {
        // The promise and `work` are captured by reference, which holds because get() blocks until
        // the posted lambda has run. Called from the io thread itself it would block for good,
        // since the posted work could never start.
        std::promise<decltype(work())> done;
        auto result = done.get_future();
        asio::post(io, [&] {
            if constexpr (std::is_void_v<decltype(work())>) {
                work();
                done.set_value();
            } else {
                done.set_value(work());
            }
        });
        return result.get();
    }

    template <class Ready>
    bool wait_for(std::chrono::milliseconds timeout, Ready ready) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, timeout, ready);
    }

    // ---- REST side, on the HTTP server's threads ----
    void rest(const httplib::Request& request, httplib::Response& response) {
        // Empty or non-JSON bodies parse to a discarded value, so the is_object checks below fail
        // for them instead of throwing.
        json body = json::parse(request.body, nullptr, false);
        json answer;
        int status = 200;
        {
            std::lock_guard lock(mutex);
            // Every request body is kept in arrival order, whatever its path.
            bodies.push_back(request.body);
            if (request.path == "/open-apis/auth/v3/tenant_access_token/internal") {
                // Counted before the credential check, so the token number includes failed
                // attempts: a failed request followed by a good one yields "t-fake-2".
                ++token_count;
                if (body.is_object() && body.value("app_id", "") == settings.app_id &&
                    body.value("app_secret", "") == settings.app_secret) {
                    const std::string token = "t-fake-" + std::to_string(token_count);
                    // Tokens stay valid until revoke_tokens clears them, and several may be valid
                    // at once.
                    valid_tokens.push_back(token);
                    answer = {{"code", 0},
                              {"msg", "ok"},
                              {"tenant_access_token", token},
                              {"expire", settings.token_expire}};
                } else {
                    // Wrong credentials get HTTP 400 with an error code in the body.
                    status = 400;
                    answer = {{"code", 10014}, {"msg", "app secret invalid"}};
                }
            } else if (request.path == "/callback/ws/endpoint") {
                ++endpoint_count;
                // Wrong credentials here get HTTP 200 with a nonzero code in the body, and a
                // queued refusal is used up only when the credentials are right.
                if (!body.is_object() || body.value("AppID", "") != settings.app_id ||
                    body.value("AppSecret", "") != settings.app_secret) {
                    answer = {{"code", 514}, {"msg", "auth failed"}};
                } else if (!endpoint_refusals.empty()) {
                    const Refusal refusal = endpoint_refusals.front();
                    endpoint_refusals.pop_front();
                    status = refusal.http_status;
                    answer = {{"code", refusal.code}, {"msg", refusal.msg}};
                } else {
                    // device_id and service_id never first: the Node SDK glues the first
                    // query key to the path.
                    const std::string n = std::to_string(endpoint_count);
                    // ws_url in the settings replaces the generated URL. Otherwise the URL points
                    // at this fake's WebSocket port and numbers device_id and ticket by
                    // endpoint_count, as in dev-3 and tk-3 for the third request.
                    answer = {{"code", 0},
                              {"msg", "ok"},
                              {"data",
                               {{"URL", settings.ws_url.value_or(
                                            "ws://127.0.0.1:" + std::to_string(ws_port) +
                                            "/ws/v2?fpid=1&device_id=dev-" + n +
                                            "&access_key=k&service_id=33&ticket=tk-" + n)},
                                {"ClientConfig", settings.client_config}}}};
                }
            } else if (request.path == "/open-apis/im/v1/messages") {
                RecordedMessage recorded;
                recorded.receive_id_type = request.get_param_value("receive_id_type");
                recorded.authorization = request.get_header_value("Authorization");
                recorded.body = body;
                // Text is taken from the JSON string in `content` only for text messages; other
                // message types record an empty text.
                if (body.is_object() && body.value("msg_type", "") == "text") {
                    const json content = json::parse(body.value("content", ""), nullptr, false);
                    if (content.is_object())
                        recorded.text = content.value("text", "");
                }
                // Only an Authorization header that starts with "Bearer " yields a token; anything
                // else gives an empty token, which is never issued.
                const std::string token = recorded.authorization.rfind("Bearer ", 0) == 0
                                              ? recorded.authorization.substr(7)
                                              : std::string();
                if (std::find(valid_tokens.begin(), valid_tokens.end(), token) ==
                    valid_tokens.end()) {
                    // Requests with an unknown or revoked token are answered with 400 and are not
                    // added to recorded_messages.
                    status = 400;
                    answer = {{"code", 99991663},
                              {"msg", "Invalid access token for authorization"}};
                } else if (!message_refusals.empty()) {
                    const Refusal refusal = message_refusals.front();
                    message_refusals.pop_front();
                    status = refusal.http_status;
                    answer = {{"code", refusal.code}, {"msg", refusal.msg}};
                    // A refused message is still recorded, so messages() shows what the client
                    // tried to send.
                    recorded_messages.push_back(std::move(recorded));
                } else {
                    // The id counts every recorded message, refused ones included: after one
                    // refusal, the first accepted message gets om_reply_1.
                    const std::string id = "om_reply_" + std::to_string(recorded_messages.size());
                    answer = {{"code", 0},
                              {"msg", "success"},
                              {"data",
                               {{"message_id", id},
                                {"msg_type", "text"},
                                {"chat_id", body.value("receive_id", "")},
                                {"body", {{"content", body.value("content", "")}}}}}};
                    recorded_messages.push_back(std::move(recorded));
                }
            } else {
                // Unknown paths are answered with 404, but their bodies are already in `bodies`.
                status = 404;
                answer = {{"code", 404}, {"msg", "not found"}};
            }
        }
        // Notified after the lock is released, once the state change can be seen by the waits.
        changed.notify_all();
        response.status = status;
        response.set_content(answer.dump(), "application/json; charset=utf-8");
    }

    FakeFeishuSettings settings;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    unsigned short ws_port = 0;
    std::thread io_thread;
    httplib::Server http_server;
    int http_port = 0;
    std::thread http_thread;

    mutable std::mutex mutex;  // guards everything below
    std::condition_variable changed;
    std::vector<std::shared_ptr<Connection>> live;  // open connections, oldest first
    int accepted = 0;
    long long data_frames = 0;
    std::vector<ReceivedFrame> frames;
    std::vector<RecordedMessage> recorded_messages;
    std::vector<std::string> bodies;
    std::vector<std::string> valid_tokens;
    int token_count = 0;
    int endpoint_count = 0;
    std::deque<Refusal> endpoint_refusals;
    std::deque<Refusal> message_refusals;
    std::deque<std::pair<int, std::string>> handshake_refusals;
    // One sequence for pushed events, starting at 1; each push_event call takes one number,
    // however many fragments it sends.
    std::uint64_t next_seq = 1;
};

// The acceptor is bound to a port the system chooses before the accept coroutine is spawned and
// the io thread starts, so ws_port is set before any REST request can arrive. The REST server is
// then bound, and the constructor spins until it runs, so domain() answers at once; a failed REST
// bind throws.
FakeFeishu::FakeFeishu(FakeFeishuSettings settings) : impl_(std::make_unique<Impl>(settings)) {
    Impl& impl = *impl_;
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl.acceptor.open(endpoint.protocol());
    impl.acceptor.set_option(asio::socket_base::reuse_address(true));
    impl.acceptor.bind(endpoint);
    impl.acceptor.listen();
    impl.ws_port = impl.acceptor.local_endpoint().port();
    asio::co_spawn(impl.io, impl.accept_loop(), asio::detached);
    // io.run keeps going while accept_loop waits for connections, and returns only once the
    // context is stopped.
    impl.io_thread = std::thread([&impl] { impl.io.run(); });

    auto handler = [&impl](const httplib::Request& request, httplib::Response& response) {
        impl.rest(request, response);
    };
    impl.http_server.Post(".*", handler);
    impl.http_port = impl.http_server.bind_to_any_port("127.0.0.1");
    if (impl.http_port <= 0)
        throw std::runtime_error("fake Feishu could not bind 127.0.0.1");
    impl.http_thread = std::thread([&impl] { impl.http_server.listen_after_bind(); });
    while (!impl.http_server.is_running())
        std::this_thread::yield();
}

// Stops and joins the REST thread, then stops the io context so that run returns with accepts and
// reads left pending, and joins the io thread.
FakeFeishu::~FakeFeishu() {
    impl_->http_server.stop();
    impl_->http_thread.join();
    impl_->io.stop();
    impl_->io_thread.join();
}

std::string FakeFeishu::domain() const {
    return "http://127.0.0.1:" + std::to_string(impl_->http_port);
}

// Refusals queue up across calls and are used one per endpoint request with good credentials; a
// times of 0 or less adds none.
void FakeFeishu::refuse_endpoint(Refusal refusal, int times) {
    std::lock_guard lock(impl_->mutex);
    for (int i = 0; i < times; ++i)
        impl_->endpoint_refusals.push_back(refusal);
}

// Each queued refusal is used by one message request with a valid token.
void FakeFeishu::refuse_messages(Refusal refusal, int times) {
    std::lock_guard lock(impl_->mutex);
    for (int i = 0; i < times; ++i)
        impl_->message_refusals.push_back(refusal);
}

// Every token issued so far stops working; tokens fetched afterwards are valid.
void FakeFeishu::revoke_tokens() {
    std::lock_guard lock(impl_->mutex);
    impl_->valid_tokens.clear();
}

// Used one per incoming handshake, before the WebSocket accept.
void FakeFeishu::refuse_handshakes(int status, const std::string& auth_code, int times) {
    std::lock_guard lock(impl_->mutex);
    for (int i = 0; i < times; ++i)
        impl_->handshake_refusals.emplace_back(status, auth_code);
}

// Returns the message id used, or an empty string when no connection is open. The envelope is
// split into `fragments` frames that share seq, message_id and sum, with the seq header holding
// the index; fewer than 1 counts as 1. For example, a 10-byte payload in 3 parts gives pieces of
// 4, 4 and 2 bytes.
std::string FakeFeishu::push_event(const json& envelope, int fragments, std::string message_id) {
    const std::string payload = envelope.dump();
    // Runs on the io thread, so the frames are queued on the same thread that serves the
    // connection.
    return impl_->on_io([&]() -> std::string {
        std::shared_ptr<Impl::Connection> connection;
        std::uint64_t seq = 0;
        {
            std::lock_guard lock(impl_->mutex);
            if (impl_->live.empty())
                return {};
            // The newest connection gets the event; older connections that are still open get
            // nothing.
            connection = impl_->live.back();
            seq = impl_->next_seq++;
        }
        if (message_id.empty())
            message_id = "msg-" + std::to_string(seq);
        const std::size_t parts = static_cast<std::size_t>(std::max(1, fragments));
        const std::size_t piece = (payload.size() + parts - 1) / parts;
        for (std::size_t i = 0; i < parts; ++i) {
            feishu::Frame frame;
            frame.seq_id = seq;
            frame.log_id = 4200 + seq;
            frame.service = 33;
            frame.method = feishu::FRAME_DATA;
            frame.headers = {{"type", "event"},
                             {"message_id", message_id},
                             {"sum", std::to_string(parts)},
                             {"seq", std::to_string(i)},
                             {"trace_id", "trace-" + std::to_string(seq)}};
            // min keeps the offset in range when there are more parts than bytes: a 2-byte payload
            // in 3 parts gives pieces of 1, 1 and 0 bytes.
            frame.payload = payload.substr(std::min(payload.size(), i * piece), piece);
            feishu::queue_frame(connection, feishu::encode_frame(frame));
        }
        return message_id;
    });
}

// Queues the bytes unchanged as one message on the newest connection, and returns false when none
// is open.
bool FakeFeishu::push_raw(const std::string& bytes) {
    return impl_->on_io([&] {
        std::lock_guard lock(impl_->mutex);
        if (impl_->live.empty())
            return false;
        feishu::queue_frame(impl_->live.back(), bytes);
        return true;
    });
}

// Shutting down and closing each socket makes its read loop fail, which removes the connection
// from `live`; the call then waits for `live` to empty.
void FakeFeishu::drop_connections() {
    impl_->on_io([&] {
        std::vector<std::shared_ptr<Impl::Connection>> live;
        {
            std::lock_guard lock(impl_->mutex);
            // The closing runs on the io thread, so no other read or write of these sockets runs
            // at the same moment.
            live = impl_->live;
        }
        for (const auto& connection : live) {
            boost::system::error_code ignored;
            beast::get_lowest_layer(connection->ws)
                .socket()
                .shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(connection->ws).socket().close(ignored);
        }
    });
    wait_closed();
}

bool FakeFeishu::wait_connections(int count, std::chrono::milliseconds timeout) {
    // accepted never decreases, so this counts every connection ever accepted, closed ones
    // included.
    return impl_->wait_for(timeout, [&] { return impl_->accepted >= count; });
}

bool FakeFeishu::wait_open(std::chrono::milliseconds timeout) {
    return impl_->wait_for(timeout, [&] { return !impl_->live.empty(); });
}

bool FakeFeishu::wait_closed(std::chrono::milliseconds timeout) {
    return impl_->wait_for(timeout, [&] { return impl_->live.empty(); });
}

// Returns the first data frame from the client whose message_id header matches, or nothing on
// time-out.
std::optional<feishu::Frame> FakeFeishu::wait_ack(const std::string& message_id,
                                                  std::chrono::milliseconds timeout) {
    std::optional<feishu::Frame> found;
    impl_->wait_for(timeout, [&] {
        for (const ReceivedFrame& received : impl_->frames) {
            const std::string* id = received.frame.header("message_id");
            if (received.frame.method == feishu::FRAME_DATA && id && *id == message_id) {
                found = received.frame;
                return true;
            }
        }
        return false;
    });
    return found;
}

// Counts by the type header, which includes "undecodable" for bytes that failed to decode.
bool FakeFeishu::wait_frames_of_type(const std::string& type, int count,
                                     std::chrono::milliseconds timeout) {
    return impl_->wait_for(timeout, [&] {
        int seen = 0;
        for (const ReceivedFrame& received : impl_->frames)
            seen += received.type() == type;
        return seen >= count;
    });
}

// Returns the recorded messages at the end whether or not `count` was reached, so callers check
// the size.
std::vector<RecordedMessage> FakeFeishu::wait_messages(std::size_t count,
                                                       std::chrono::milliseconds timeout) {
    impl_->wait_for(timeout, [&] { return impl_->recorded_messages.size() >= count; });
    return messages();
}

bool FakeFeishu::wait_endpoint_requests(int count, std::chrono::milliseconds timeout) {
    return impl_->wait_for(timeout, [&] { return impl_->endpoint_count >= count; });
}

bool FakeFeishu::wait_data_frames(long long count, std::chrono::milliseconds timeout) {
    return impl_->wait_for(timeout, [&] { return impl_->data_frames >= count; });
}

std::vector<ReceivedFrame> FakeFeishu::received_frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

std::vector<RecordedMessage> FakeFeishu::messages() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded_messages;
}

int FakeFeishu::token_requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->token_count;
}

int FakeFeishu::endpoint_requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->endpoint_count;
}

int FakeFeishu::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

int FakeFeishu::open_connections() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<int>(impl_->live.size());
}

// Counts every data frame from the client with this message_id header, so duplicates each count.
int FakeFeishu::acks_for(const std::string& message_id) const {
    std::lock_guard lock(impl_->mutex);
    int count = 0;
    for (const ReceivedFrame& received : impl_->frames) {
        const std::string* id = received.frame.header("message_id");
        count += received.frame.method == feishu::FRAME_DATA && id && *id == message_id;
    }
    return count;
}

std::vector<std::string> FakeFeishu::request_bodies() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->bodies;
}

// Builds an im.message.receive_v1 envelope. Each mention key gets the same bot identity, and the
// mentions field appears only when there are mentions. `content`, when given, replaces the text,
// which otherwise becomes the JSON string {"text": ...}.
json message_event(const EventSpec& spec) {
    json mentions = json::array();
    for (const std::string& key : spec.mentions)
        mentions.push_back({{"key", key},
                            {"id", {{"open_id", "ou_bot"}, {"union_id", "on_bot"}}},
                            {"name", "QuenmoralAI"},
                            {"tenant_key", "tk"}});
    json message = {{"message_id", spec.message_id},
                    {"create_time", "1634371309564"},
                    {"chat_id", spec.chat_id},
                    {"chat_type", spec.chat_type},
                    {"message_type", spec.message_type},
                    {"content", spec.content ? *spec.content : json{{"text", spec.text}}.dump()}};
    if (!spec.mentions.empty())
        message["mentions"] = mentions;
    return {{"schema", "2.0"},
            {"header",
             {{"event_id", spec.event_id},
              {"event_type", "im.message.receive_v1"},
              {"create_time", "1608725989000"},
              {"token", ""},
              {"app_id", FAKE_APP_ID},
              {"tenant_key", "2ca1d211f64f6438"}}},
            {"event",
             {{"sender",
               {{"sender_id", {{"open_id", spec.open_id}, {"union_id", "on_x"}}},
                {"sender_type", "user"},
                {"tenant_key", "2ca1d211f64f6438"}}},
              {"message", message}}}};
}

}  // namespace qm::test
