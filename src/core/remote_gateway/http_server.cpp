/*
 * Serves the gateway's HTTP over cpp-httplib while taking over its connection handling. Accepted
 * sockets go to a WorkerPool, which turns away everything past its capacity with a 503; each
 * served socket carries one request through a byte-budgeted RequestStream, the pre-routing handler
 * passes every request to the caller's handler with a body reader kept in a thread-local, and the
 * socket is drained before closing. bind must come before serve, which blocks until stop;
 * wait_until_serving waits for the pool, shutdown breaks open connections, and answer runs the
 * same path over bytes in memory.
 */
#include "core/remote_gateway/httplib_server.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/thread_name.h"

namespace qm::gateway {
namespace {

constexpr std::size_t RECEIVE_CHUNK = 16 * 1024;
constexpr int LISTEN_BACKLOG = 128;
// After the answer, what the client still sends (a body nobody read) is taken and dropped for
// a moment: closing on unread bytes resets the connection, and the client may lose the answer.
constexpr std::chrono::milliseconds CLOSE_GRACE{1000};
constexpr std::size_t CLOSE_DRAIN_LIMIT = 4 * 1024 * 1024;

// Content-Length counts the body's UTF-8 bytes, not its characters, and the connection closes
// after this answer.
std::string busy_answer() {
    const std::string body = R"({"error":"服务器繁忙，请稍后再试"})";
    return "HTTP/1.1 503 Service Unavailable\r\n"
           "Content-Type: application/json; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(body.size()) +
           "\r\n"
           "Connection: close\r\n"
           "\r\n" +
           body;
}

// Set while the pool hands a connection over only to turn it away.
thread_local bool t_turning_away = false;
// The body of the request being served on this thread.
thread_local const BodyReader* t_read_body = nullptr;

}  // namespace

// One request in, one answer out. Reads are budgeted: the request line and the headers share
// max_head_bytes, and the body gets exactly what the handler asks for, so no client can make
// the server hold more than that.
class RequestStream : public httplib::Stream {
  public:
    using Receive = std::function<std::ptrdiff_t(char*, std::size_t)>;
    using Send = std::function<std::ptrdiff_t(const char*, std::size_t)>;

    RequestStream(Receive receive, Send send, std::size_t head_budget)
        : receive_(std::move(receive)), send_(std::move(send)), budget_(head_budget) {}

    bool is_readable() const override { return true; }
    bool is_writable() const override { return true; }

    // Refills the 16 KiB buffer only when it is empty and hands out at most the size asked, the
    // bytes buffered and the budget left: with 8192 head bytes, a 20 000-byte head yields 8192
    // bytes and then an end.
    ssize_t read(char* ptr, size_t size) override {
        // An exhausted budget reads as the end of the request, which the parser refuses.
        if (budget_ == 0 || size == 0)
            return 0;
        if (start_ == end_) {
            if (buffer_.empty())
                buffer_.resize(RECEIVE_CHUNK);
            const std::ptrdiff_t n = receive_(buffer_.data(), buffer_.size());
            // Zero (peer closed) and negative (error) pass straight to the parser.
            if (n <= 0)
                return n;
            start_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min({size, end_ - start_, budget_});
        std::memcpy(ptr, buffer_.data() + start_, n);
        start_ += n;
        budget_ -= n;
        return static_cast<ssize_t>(n);
    }

    // Loops until every byte is out; any failed send fails the whole write.
    ssize_t write(const char* ptr, size_t size) override {
        std::size_t sent = 0;
        while (sent < size) {
            const std::ptrdiff_t n = send_(ptr + sent, size - sent);
            if (n <= 0)
                return -1;
            sent += static_cast<std::size_t>(n);
        }
        return static_cast<ssize_t>(size);
    }

    // The stream knows no addresses or socket, so nothing here reports one.
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip.clear();
        port = -1;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip.clear();
        port = -1;
    }
    socket_t socket() const override { return INVALID_SOCKET; }

    // Raises the budget by exactly length on top of any head budget left, so the body takes only
    // what the handler asked for; bytes already buffered after the head are used first, and an
    // early end throws.
    std::string read_body(std::size_t length) {
        budget_ += length;
        std::string body(length, '\0');
        std::size_t got = 0;
        while (got < length) {
            const ssize_t n = read(body.data() + got, length - got);
            if (n <= 0)
                throw std::runtime_error("请求内容不完整");
            got += static_cast<std::size_t>(n);
        }
        return body;
    }

  private:
    Receive receive_;
    Send send_;
    std::size_t budget_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

namespace {

// A fixed set of threads serves the accepted connections; past max_connections (served plus
// waiting) a connection is answered 503 at once, so idle sockets cannot pile up without end.
class WorkerPool : public httplib::TaskQueue {
  public:
    // Capacity never falls below the worker count, and at least one thread starts.
    WorkerPool(std::size_t workers, std::size_t capacity, std::atomic<std::size_t>& taken)
        : capacity_(std::max(capacity, workers)), taken_(taken) {
        for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
            threads_.emplace_back([this] {
                platform::set_current_thread_name("remote-request");
                run();
            });
        }
    }

    // Admitted while waiting plus running stays under capacity; otherwise the job runs right here
    // on the accepting thread with t_turning_away set, so process_and_close_socket answers 503.
    // With 4 workers and capacity 16, 4 busy and 12 waiting, a 17th connection is turned away.
    void enqueue(std::function<void()> job) override {
        {
            std::lock_guard lock(mutex_);
            if (jobs_.size() + busy_ < capacity_) {
                jobs_.push_back(std::move(job));
                // taken_ mirrors the count for readers outside the pool.
                taken_ = jobs_.size() + busy_;
                changed_.notify_one();
                return;
            }
        }
        t_turning_away = true;
        job();
        t_turning_away = false;
    }

    // Workers finish the jobs still queued before they exit, so join waits for them.
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (auto& thread : threads_)
            thread.join();
        threads_.clear();
    }

  private:
    void run() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                // Waiting connections are still handed out (and turned away) after a stop.
                if (jobs_.empty())
                    return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
                // Counting the running job under the lock keeps enqueue from admitting past
                // capacity.
                ++busy_;
            }
            job();
            std::lock_guard lock(mutex_);
            --busy_;
            taken_ = jobs_.size() + busy_;
        }
    }

    const std::size_t capacity_;
    std::atomic<std::size_t>& taken_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> jobs_;
    std::size_t busy_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// Copies only the method, target, Authorization and Content-Length; an absent header stays empty.
HttpRequest request_of(const httplib::Request& request) {
    HttpRequest out{request.method, request.target, std::nullopt, std::nullopt};
    if (request.has_header("Authorization"))
        out.authorization = request.get_header_value("Authorization");
    if (request.has_header("Content-Length"))
        out.content_length = request.get_header_value("Content-Length");
    return out;
}

void put(httplib::Response& response, const HttpReply& reply) {
    response.status = reply.status;
    response.set_content(reply.body, reply.content_type.c_str());
}

}  // namespace

HttplibServer::HttplibServer(RequestHandler handler, RefusalHandler refusal, HttpLimits limits)
    : handler_(std::move(handler)), refusal_(std::move(refusal)), limits_(limits) {
    set_read_timeout(limits_.read_timeout);
    set_write_timeout(limits_.write_timeout);
    // The head and the body go out as two writes; waiting for the peer's acknowledgement of the
    // first would stall every answer.
    set_tcp_nodelay(true);
    set_socket_options([](socket_t socket) {
        platform::allow_quick_rebind(static_cast<platform::SocketHandle>(socket));
    });
    // Every request is ours before the library reads any body.
    set_pre_routing_handler([this](const httplib::Request& request, httplib::Response& response) {
        // t_read_body was set by serve_stream on this same thread, and returning Handled means no
        // route and no body reading by the library ever runs.
        put(response, handler_(request_of(request), *t_read_body));
        return HandlerResponse::Handled;
    });
    set_error_handler(
        HandlerWithResponse([this](const httplib::Request& request, httplib::Response& response) {
            // Our own refusals carry a body; an empty one is the library's.
            if (!response.body.empty())
                return HandlerResponse::Unhandled;
            // Requests the library rejected itself get the caller's refusal answer instead of its
            // empty default.
            put(response, refusal_(request_of(request)));
            return HandlerResponse::Handled;
        }));
    // The library asks for a task queue when listening starts; marking serving here is what wakes
    // wait_until_serving.
    new_task_queue = [this]() -> httplib::TaskQueue* {
        {
            std::lock_guard lock(mutex_);
            serving_ = true;
        }
        serving_changed_.notify_all();
        return new WorkerPool(limits_.workers, limits_.max_connections, connections_);
    };
}

HttplibServer::~HttplibServer() {
    // Bound but never served: the library leaves the listening socket open.
    const socket_t listening = svr_sock_.exchange(INVALID_SOCKET);
    if (listening != INVALID_SOCKET)
        platform::close_socket(static_cast<platform::SocketHandle>(listening));
}

int HttplibServer::bind(const std::string& host, int port) {
    // Port 0 lets the system pick and returns the chosen port; a failed bind gives -1 either way,
    // so bound <= 0 means failure.
    const int bound = port == 0 ? bind_to_any_port(host) : (bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        throw std::runtime_error("远程网关无法监听 " + host + ":" + std::to_string(port) +
                                 "，地址无效或端口已被占用");
    }
    // The library's backlog of 5 drops connections when a few clients arrive together.
    platform::set_listen_backlog(static_cast<platform::SocketHandle>(svr_sock_.load()),
                                 LISTEN_BACKLOG);
    return bound;
}

// Blocks in listen_after_bind until stop; serve_ended_ is set even when listening fails at once,
// so wait_until_serving cannot wait forever.
void HttplibServer::serve() {
    listen_after_bind();
    {
        std::lock_guard lock(mutex_);
        serve_ended_ = true;
    }
    serving_changed_.notify_all();
}

void HttplibServer::wait_until_serving() {
    std::unique_lock lock(mutex_);
    serving_changed_.wait(lock, [this] { return serving_ || serve_ended_; });
}

// Under the lock that process_and_close_socket takes, so every connection is either broken here or
// sees stopping_ and is turned away; shutting both directions wakes workers blocked in a receive
// before stop closes the listener.
void HttplibServer::shutdown() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const platform::SocketHandle socket : open_)
            platform::shutdown_both(socket);
    }
    stop();
}

bool HttplibServer::process_and_close_socket(socket_t sock) {
    const auto socket = static_cast<platform::SocketHandle>(sock);
    // Set by WorkerPool::enqueue when this connection is over capacity.
    bool turn_away_now = t_turning_away;
    {
        std::lock_guard lock(mutex_);
        turn_away_now = turn_away_now || stopping_;
        if (!turn_away_now)
            open_.insert(socket);
    }
    if (turn_away_now) {
        turn_away(socket);
        return true;
    }
    RequestStream stream(
        [socket](char* buffer, std::size_t size) {
            return platform::receive_some(socket, buffer, size);
        },
        [socket](const char* data, std::size_t size) {
            return platform::send_some(socket, data, size);
        },
        limits_.max_head_bytes);
    serve_stream(stream);
    // The socket leaves open_ only after the drain, so shutdown can still break a slow drain.
    finish(socket);
    {
        std::lock_guard lock(mutex_);
        open_.erase(socket);
    }
    platform::close_socket(socket);
    // Always true: the socket is closed here in every case.
    return true;
}

void HttplibServer::serve_stream(RequestStream& stream) {
    const BodyReader read_body = [&stream](std::size_t length) { return stream.read_body(length); };
    // Points at a local, valid only for this process_request call, and cleared after it.
    t_read_body = &read_body;
    bool connection_closed = false;
    // close_connection true keeps each connection to one request.
    process_request(stream, /*close_connection=*/true, connection_closed,
                    [](httplib::Request& request) {
                        // Answers go out exactly as made: no compression, no byte ranges.
                        request.headers.erase("Accept-Encoding");
                        request.ranges.clear();
                    });
    t_read_body = nullptr;
}

void HttplibServer::turn_away(platform::SocketHandle socket) {
    static const std::string answer = busy_answer();
    // One send attempt; a partial send is not retried, since the connection is closed right after.
    platform::send_some(socket, answer.data(), answer.size());
    platform::shutdown_sending(socket);
    platform::close_socket(socket);
}

void HttplibServer::finish(platform::SocketHandle socket) {
    platform::shutdown_sending(socket);
    // Half-closes first so the client sees the end of the answer, then reads and drops for at most
    // 1 s or 4 MiB.
    const auto deadline = std::chrono::steady_clock::now() + CLOSE_GRACE;
    char scratch[4096];
    std::size_t drained = 0;
    while (drained < CLOSE_DRAIN_LIMIT) {
        // The wait shrinks each round: 300 ms into the grace, at most 700 ms remain.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !platform::wait_readable(socket, left))
            break;
        const std::ptrdiff_t n = platform::receive_some(socket, scratch, sizeof scratch);
        if (n <= 0)
            break;
        drained += static_cast<std::size_t>(n);
    }
}

// Feeds request_bytes through the same stream and collects the answer; receive returns 0 at the
// end, which reads as the end of the request, and no socket is drained or closed.
std::string HttplibServer::answer(std::string_view request_bytes) {
    std::string out;
    std::size_t offset = 0;
    RequestStream stream(
        [&](char* buffer, std::size_t size) -> std::ptrdiff_t {
            const std::size_t n = std::min(size, request_bytes.size() - offset);
            std::memcpy(buffer, request_bytes.data() + offset, n);
            offset += n;
            return static_cast<std::ptrdiff_t>(n);
        },
        [&](const char* data, std::size_t size) -> std::ptrdiff_t {
            out.append(data, size);
            return static_cast<std::ptrdiff_t>(size);
        },
        limits_.max_head_bytes);
    serve_stream(stream);
    return out;
}

}  // namespace qm::gateway

// Returns the head of the table the module loader version-checks; make builds an HttplibServer
// behind the HttpServer interface.
QM_MODULE_EXPORT const qm::modules::TableHead* qm_gateway_module_api() {
    static const qm::gateway::ServerModuleApi api{
        .head = {qm::gateway::kServerModuleVersion},
        .make = [](qm::gateway::RequestHandler handler, qm::gateway::RefusalHandler refusal,
                   qm::gateway::HttpLimits limits) -> std::unique_ptr<qm::gateway::HttpServer> {
            return std::make_unique<qm::gateway::HttplibServer>(std::move(handler),
                                                                std::move(refusal), limits);
        },
    };
    return &api.head;
}
