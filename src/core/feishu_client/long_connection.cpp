/*
 * Runs Feishu's long connection on Boost.Asio coroutines and Beast. BeastEngine::run spawns
 * Client::main_loop on a one-thread io_context; each attempt asks the platform for an endpoint URL
 * with the app id and secret, opens a WebSocket to it (over TLS for wss) and serves it, handing
 * binary frames to FrameHandler and queueing its answers while ping_loop sends pings.
 * AttemptFailure sorts failures into fatal ones, which end the loop, and retryable ones, which
 * wait per the ClientConfig that the endpoint answer may have updated. stop() may come from
 * another thread.
 */
#include "core/feishu_client/long_connection.h"

#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/feishu_client/feishu_connection_module.h"
#include "core/feishu_client/url.h"
#include "core/feishu_client/websocket_queue.h"

namespace qm::feishu {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using nlohmann::json;

// as_tuple hands back an error code instead of throwing, for waits and reads whose failure is
// handled inline.
constexpr auto as_tuple_awaitable = asio::as_tuple(use_awaitable);
// A longer endpoint answer makes the parser throw, which main_loop catches as a retryable failure.
constexpr std::size_t MAX_ENDPOINT_ANSWER = 1024 * 1024;

// A failed attempt: `fatal` when asking again cannot help (the platform refused the app).
struct AttemptFailure : std::runtime_error {
    AttemptFailure(const std::string& what, bool fatal) : std::runtime_error(what), fatal(fatal) {}
    bool fatal;
};

std::string host_header(const Url& url) {
    // The port is left out when it is the scheme's default, and an IPv6 literal is bracketed: host
    // "::1", port "8080", scheme ws gives "[::1]:8080".
    const bool default_port = (url.port == "80" && (url.scheme == "http" || url.scheme == "ws")) ||
                              (url.port == "443" && (url.scheme == "https" || url.scheme == "wss"));
    const std::string host =
        url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    return default_port ? host : host + ":" + url.port;
}

bool is_secure(const Url& url) {
    return url.scheme == "https" || url.scheme == "wss";
}

// Plain connections only to loopback hosts; anything else must be TLS.
void check_transport(const Url& url, const char* what) {
    // Such a failure is fatal, so main_loop stops instead of trying again.
    if (!is_secure(url) && !is_loopback_host(url.host))
        throw AttemptFailure(std::string(what) + "未使用加密连接", true);
}

// What one long connection does, on the io_context of run().
struct Client {
    using EventHandler = LongConnection::EventHandler;
    using Log = LongConnection::Log;
    using Options = LongConnection::Options;

    // `frames` takes this->log, the member, because the parameter has just been moved from; this
    // works only because `log` is declared before `frames`.
    Client(AppCredentials credentials, EventHandler on_event, Log log, Options options)
        : credentials(std::move(credentials)),
          log(std::move(log)),
          options(std::move(options)),
          frames(std::move(on_event), this->log),
          random(std::random_device{}()) {
        // The initial config holds until an endpoint answer applies its own ClientConfig.
        frames.config() = this->options.initial_config;
        tls.set_verify_mode(asio::ssl::verify_peer);
        tls.set_default_verify_paths();
        // load_verify_file throws on a file it cannot read, so a bad ca_file escapes the
        // constructor.
        if (!this->options.ca_file.empty())
            tls.load_verify_file(this->options.ca_file);
    }

    // One open connection: the WebSocket, its queued outgoing frames and its ping timer.
    template <class Next>
    struct Connection : FrameQueue {
        // Owned through a shared_ptr held by serve and ping_loop, so the stream and timer live
        // while either still uses them.
        Connection(websocket::stream<Next> ws, asio::any_io_executor executor)
            : ws(std::move(ws)), ping_timer(executor) {}
        websocket::stream<Next> ws;
        asio::steady_timer ping_timer;
    };

    awaitable<void> main_loop();
    awaitable<void> pause(std::chrono::milliseconds length);
    awaitable<void> connect_and_serve(bool reconnecting);
    awaitable<std::string> request_endpoint();
    template <class Stream>
    awaitable<http::response<http::string_body>> exchange(Stream& stream,
                                                          http::request<http::string_body> request);
    awaitable<void> connect_tcp(beast::tcp_stream& stream, const Url& url);
    template <class Next>
    awaitable<void> serve(std::shared_ptr<Connection<Next>> connection, bool reconnecting);
    template <class Next>
    awaitable<void> ping_loop(std::shared_ptr<Connection<Next>> connection);
    template <class Next>
    void handshake_failed(const websocket::response_type& response,
                          const boost::system::error_code& error);

    AppCredentials credentials;
    Log log;
    Options options;
    FrameHandler frames;
    std::mt19937 random;
    asio::ssl::context tls{asio::ssl::context::tls_client};
};

awaitable<void> Client::pause(std::chrono::milliseconds length) {
    // A fresh timer per pause; its error is swallowed by as_tuple, so a cancelled wait just ends
    // the pause.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // A negative length is clamped to zero.
    timer.expires_after(std::max(length, std::chrono::milliseconds(0)));
    co_await timer.async_wait(as_tuple_awaitable);
}

awaitable<void> Client::main_loop() {
    bool reconnecting = false;
    int failures = 0;
    for (;;) {
        // A dropped connection waits a random part of the nonce once, so that many clients
        // do not all come back in the same instant.
        if (reconnecting && failures == 0 && frames.config().reconnect_nonce > 0) {
            std::uniform_int_distribution<int> spread(0,
                                                      frames.config().reconnect_nonce * 1000 - 1);
            co_await pause(std::chrono::milliseconds(spread(random)));
        }
        try {
            // Returning normally means a connection was made and later closed, so the failure
            // count starts over.
            co_await connect_and_serve(reconnecting);
            log("WARN", "飞书长连接已断开，正在重新连接");
            reconnecting = true;
            failures = 0;
            continue;
        } catch (const AttemptFailure& e) {
            if (e.fatal) {
                log("ERROR", std::string("飞书长连接无法建立：") + e.what());
                co_return;
            }
            log("WARN", std::string("飞书长连接失败：") + e.what());
        } catch (const std::exception& e) {
            log("WARN", std::string("飞书长连接失败：") + e.what());
        }
        reconnecting = true;
        ++failures;
        const ClientConfig& config = frames.config();
        // A negative count retries without end, and 0 is treated as 1. With a count of 3 the loop
        // gives up after the third failure in a row.
        if (config.reconnect_count >= 0 && failures >= std::max(1, config.reconnect_count)) {
            log("ERROR", "飞书长连接重试次数已用完");
            co_return;
        }
        // The interval is read from the config as it stands now, after any update from an endpoint
        // answer.
        co_await pause(std::chrono::seconds(config.reconnect_interval));
    }
}

awaitable<void> Client::connect_tcp(beast::tcp_stream& stream, const Url& url) {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    // The deadline covers the connect and every later operation on this stream until changed;
    // serve clears it once the WebSocket is open.
    stream.expires_after(options.timeout);
    const auto endpoints = co_await resolver.async_resolve(url.host, url.port, use_awaitable);
    co_await stream.async_connect(endpoints, use_awaitable);
}

template <class Stream>
awaitable<http::response<http::string_body>> Client::exchange(
    Stream& stream, http::request<http::string_body> request) {
    // Writes one request and reads one response; a body over the limit throws from the read.
    co_await http::async_write(stream, request, use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(MAX_ENDPOINT_ANSWER);
    co_await http::async_read(stream, buffer, parser, use_awaitable);
    co_return parser.release();
}

awaitable<std::string> Client::request_endpoint() {
    const std::optional<Url> url = parse_url(credentials.domain + "/callback/ws/endpoint");
    if (!url)
        throw AttemptFailure("飞书服务地址无效", true);
    check_transport(*url, "飞书服务地址");
    // HTTP/1.1.
    http::request<http::string_body> request{http::verb::post, url->target, 11};
    request.set(http::field::host, host_header(*url));
    request.set(http::field::content_type, "application/json");
    request.set(http::field::user_agent, std::string("QuenmoralAI/") + QM_VERSION);
    request.set("locale", "zh");
    // The replace handler lets an app id or secret with invalid UTF-8 serialize instead of
    // throwing.
    request.body() =
        json{{"AppID", credentials.app_id}, {"AppSecret", credentials.app_secret}}.dump(
            -1, ' ', false, json::error_handler_t::replace);
    request.prepare_payload();

    const auto executor = co_await asio::this_coro::executor;
    http::response<http::string_body> response;
    if (is_secure(*url)) {
        beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
        // SNI lets the server choose the right certificate; a failure to set it is retryable.
        if (!SSL_set_tlsext_host_name(stream.native_handle(), url->host.c_str()))
            throw AttemptFailure("TLS 设置失败", false);
        // Without this callback only the chain would be checked; this also matches the certificate
        // to the host.
        stream.set_verify_callback(asio::ssl::host_name_verification(url->host));
        co_await connect_tcp(beast::get_lowest_layer(stream), *url);
        co_await stream.async_handshake(asio::ssl::stream_base::client, use_awaitable);
        response = co_await exchange(stream, std::move(request));
    } else {
        beast::tcp_stream stream(executor);
        co_await connect_tcp(stream, *url);
        response = co_await exchange(stream, std::move(request));
    }

    const json body = json::parse(response.body(), nullptr, false);
    // -1 stands for "no integer code in the answer".
    long long code = -1;
    std::string msg;
    if (body.is_object() && body.contains("code") && body["code"].is_number_integer()) {
        code = body["code"].get<long long>();
        if (const auto m = body.find("msg"); m != body.end() && m->is_string())
            msg = m->get<std::string>();
    }
    // For example, HTTP 500 with code 1 and msg "x" gives "连接地址请求失败（HTTP 500，1 x）", retryable.
    if (response.result_int() != 200 || code < 0) {
        // The platform's own trouble: asked again later.
        throw AttemptFailure("连接地址请求失败（HTTP " + std::to_string(response.result_int()) +
                                 (code >= 0 ? "，" + std::to_string(code) + " " + msg : "") + "）",
                             false);
    }
    if (code != 0) {
        // Only these two codes are retried; any other non-zero code, such as one refusing the app,
        // is fatal and ends main_loop.
        const bool retry = code == ENDPOINT_BUSY_CODE || code == ENDPOINT_INTERNAL_CODE;
        throw AttemptFailure(std::to_string(code) + " " + msg, !retry);
    }
    const auto data = body.find("data");
    if (data == body.end() || !data->is_object() || !data->contains("URL") ||
        !(*data)["URL"].is_string())
        throw AttemptFailure("连接地址缺少 URL", false);
    // The new config can change the ping interval and the reconnect count, interval and nonce that
    // main_loop reads.
    if (const auto config = data->find("ClientConfig"); config != data->end())
        frames.config().apply(*config);
    co_return (*data)["URL"].get<std::string>();
}

template <class Next>
void Client::handshake_failed(const websocket::response_type& response,
                              const boost::system::error_code& error) {
    // A missing header reads as "".
    const auto header = [&](const char* name) {
        const auto it = response.find(name);
        return it == response.end() ? std::string() : std::string(it->value());
    };
    const std::string status = header("Handshake-Status");
    const std::string auth_code = header("Handshake-Autherrcode");
    const std::string message = header("Handshake-Msg");
    // No status header means the failure happened below the platform's check, so it is retryable.
    if (status.empty())
        throw AttemptFailure("WebSocket 握手失败：" + error.message(), false);
    // Forbidden, or over the app's connection limit: another try would be refused the same way.
    const bool fatal = status == "403" || (status == "514" && auth_code == "1000040350");
    throw AttemptFailure("WebSocket 握手被拒绝：" + status + " " + auth_code + " " + message,
                         fatal);
}

awaitable<void> Client::connect_and_serve(bool reconnecting) {
    const std::string address = co_await request_endpoint();
    const std::optional<Url> url = parse_url(address);
    // The endpoint must name a WebSocket scheme; anything else is retryable.
    if (!url || (url->scheme != "ws" && url->scheme != "wss"))
        throw AttemptFailure("长连接地址无效", false);
    check_transport(*url, "长连接地址");
    // The service id comes from the URL's target and is set before any frame is exchanged on this
    // connection.
    frames.set_service(service_id_of(url->target));

    const auto executor = co_await asio::this_coro::executor;
    websocket::response_type response;
    // The two branches differ only in the stream type, which is why serve and ping_loop are
    // templates on Next.
    if (url->scheme == "wss") {
        using Next = beast::ssl_stream<beast::tcp_stream>;
        websocket::stream<Next> ws(executor, tls);
        if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), url->host.c_str()))
            throw AttemptFailure("TLS 设置失败", false);
        ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(url->host));
        co_await connect_tcp(beast::get_lowest_layer(ws), *url);
        co_await ws.next_layer().async_handshake(asio::ssl::stream_base::client, use_awaitable);
        auto [error] = co_await ws.async_handshake(response, host_header(*url), url->target,
                                                   as_tuple_awaitable);
        // handshake_failed always throws, so serve runs only after a successful handshake.
        if (error)
            handshake_failed<Next>(response, error);
        // serve returns only when the connection ends, so connect_and_serve lasts as long as the
        // connection.
        co_await serve(std::make_shared<Connection<Next>>(std::move(ws), executor), reconnecting);
    } else {
        using Next = beast::tcp_stream;
        websocket::stream<Next> ws(executor);
        co_await connect_tcp(beast::get_lowest_layer(ws), *url);
        auto [error] = co_await ws.async_handshake(response, host_header(*url), url->target,
                                                   as_tuple_awaitable);
        if (error)
            handshake_failed<Next>(response, error);
        co_await serve(std::make_shared<Connection<Next>>(std::move(ws), executor), reconnecting);
    }
}

template <class Next>
awaitable<void> Client::ping_loop(std::shared_ptr<Connection<Next>> connection) {
    // Ends once serve clears `open`; serve's cancel wakes the pending wait so the flag is seen.
    while (connection->open) {
        // The first ping goes out as soon as the connection is served, then one per interval.
        queue_frame(connection, frames.ping());
        // At least a second apart, whatever the platform says, so a zero never floods it.
        connection->ping_timer.expires_after(
            std::chrono::seconds(std::max(1, frames.config().ping_interval)));
        co_await connection->ping_timer.async_wait(as_tuple_awaitable);
    }
}

template <class Next>
awaitable<void> Client::serve(std::shared_ptr<Connection<Next>> connection, bool reconnecting) {
    auto& ws = connection->ws;
    // The connect deadline would otherwise cut a healthy idle connection; the WebSocket's
    // suggested timeouts take over.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    ws.binary(true);
    log("INFO", reconnecting ? "飞书长连接已重新连接" : "飞书长连接已连接");
    // Detached; it holds its own shared_ptr, so the connection outlives serve if the timer is
    // still pending.
    asio::co_spawn(connection->ping_timer.get_executor(), ping_loop(connection), asio::detached);

    beast::flat_buffer buffer;
    for (;;) {
        buffer.clear();
        // Any read error, a close included, ends this connection; main_loop then reconnects.
        auto [error, read] = co_await ws.async_read(buffer, as_tuple_awaitable);
        if (error)
            break;
        // Only binary frames carry protocol frames; text messages are ignored.
        if (!ws.got_binary())
            continue;
        for (std::string& answer : frames.receive(beast::buffers_to_string(buffer.data())))
            queue_frame(connection, std::move(answer));
    }
    // `open` is cleared before the cancel, so the woken ping_loop sees the connection closed and
    // does not queue another ping.
    connection->open = false;
    connection->ping_timer.cancel();
}

class BeastEngine final : public LongConnection::Engine {
  public:
    BeastEngine(AppCredentials credentials, LongConnection::EventHandler on_event,
                LongConnection::Log log, LongConnection::Options options)
        : client_(std::move(credentials), std::move(on_event), std::move(log), std::move(options)) {
    }

    void run() override {
        // The concurrency hint of 1 matches the single thread that calls run.
        asio::io_context context(1);
        {
            std::lock_guard lock(mutex_);
            // A stop that came before run makes run return at once.
            if (stopped_)
                return;
            running_ = &context;
        }
        // Stopping the context when main_loop ends makes run return even with detached pings or
        // writes still pending.
        asio::co_spawn(context, client_.main_loop(), [&context](std::exception_ptr) {
            // Pings and writes of a dead connection must not keep run() going.
            context.stop();
        });
        try {
            context.run();
        } catch (const std::exception& e) {
            // An exception escaping a handler ends run after it is logged.
            client_.log("ERROR", std::string("飞书长连接异常结束：") + e.what());
        }
        // running_ is cleared under the lock before the context is destroyed, so stop never
        // touches a dead context.
        std::lock_guard lock(mutex_);
        running_ = nullptr;
    }

    void stop() override {
        std::lock_guard lock(mutex_);
        // stopped_ is never reset, so after stop any later run returns at once.
        stopped_ = true;
        if (running_)
            running_->stop();
    }

  private:
    Client client_;
    std::mutex mutex_;  // guards the two below
    asio::io_context* running_ = nullptr;
    bool stopped_ = false;
};

}  // namespace

// The module's exported table hands out this factory as make_engine.
std::unique_ptr<LongConnection::Engine> make_beast_engine(AppCredentials credentials,
                                                          LongConnection::EventHandler on_event,
                                                          LongConnection::Log log,
                                                          LongConnection::Options options) {
    return std::make_unique<BeastEngine>(std::move(credentials), std::move(on_event),
                                         std::move(log), std::move(options));
}

}  // namespace qm::feishu
