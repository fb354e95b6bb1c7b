// The long connection over TLS: the server's certificate must be trusted and name the host.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "core/feishu_client/long_connection.h"
#include "fakes/feishu/fake_feishu.h"
#include "platform/process.h"
#include "support/test_env.h"

namespace qm::feishu {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
// Wrapping use_awaitable in as_tuple makes each co_await hand back the error code with its results
// instead of throwing, so the server coroutines below can end quietly on any failed handshake,
// read or accept.
constexpr auto as_tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A certificate and key made for this test by the openssl tool.
void make_certificate(const fs::path& dir, const std::string& subject_alt_name) {
    // ASSERT_* inside this void helper returns only from the helper, but the failure is still
    // recorded against the test that called it.
    const auto openssl = platform::find_executable("openssl");
    ASSERT_TRUE(openssl) << "the openssl tool is needed to make a test certificate";
    // A self-signed P-256 certificate valid for one day, its key left unencrypted by -nodes so the
    // server can load it without a passphrase; the subjectAltName is the part the test cases vary.
    auto child = platform::ChildProcess::start(
        {*openssl,
         {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
          "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(), "-days", "1",
          "-subj", "/CN=quenmoral-test", "-addext", "subjectAltName=" + subject_alt_name},
         platform::current_environment(),
         dir});
    // The child's output is drained until it closes, so a full pipe cannot hold openssl up before
    // wait() collects its exit code.
    std::string line;
    while (child->read_line(line)) {
    }
    ASSERT_EQ(child->wait(), 0);
}

// Accepts TLS WebSocket connections on 127.0.0.1 and holds them open.
class TlsWebSocketServer {
  public:
    // The certificate and key go into tls_ before the accept coroutine starts, since each served
    // connection builds its stream from tls_; binding to port 0 lets the system pick a free port,
    // which port() reads back.
    explicit TlsWebSocketServer(const fs::path& dir) {
        tls_.use_certificate_chain_file((dir / "cert.pem").string());
        tls_.use_private_key_file((dir / "key.pem").string(), asio::ssl::context::pem);
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    // stop() makes run() return with the coroutines still pending, and join() waits for the thread
    // before the members it uses are destroyed.
    ~TlsWebSocketServer() {
        io_.stop();
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

  private:
    // Each accepted socket gets its own coroutine, so several connections can be held at once; an
    // accept error ends the loop.
    asio::awaitable<void> accept() {
        for (;;) {
            auto [error, socket] = co_await acceptor_.async_accept(as_tuple_awaitable);
            if (error)
                co_return;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }
    asio::awaitable<void> serve(tcp::socket socket) {
        // WebSocket over TLS over TCP: the TLS handshake has to finish before the WebSocket
        // upgrade can be accepted on top of it.
        beast::websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(std::move(socket), tls_);
        auto [tls_error] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server,
                                                                    as_tuple_awaitable);
        if (tls_error)
            co_return;
        auto [ws_error] = co_await ws.async_accept(as_tuple_awaitable);
        if (ws_error)
            co_return;
        beast::flat_buffer buffer;
        // Messages are read and thrown away until the peer closes or errors, so the connection
        // stays open without the server ever replying.
        for (;;) {
            auto [read_error, size] = co_await ws.async_read(buffer, as_tuple_awaitable);
            if (read_error)
                co_return;
            buffer.clear();
        }
    }

    // io_ is declared before acceptor_, which is constructed with it.
    asio::io_context io_;
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
};

TEST(FeishuTls, TheCertificateMustBeTrustedAndNameTheHost) {
    const struct {
        const char* name;
        const char* subject_alt_name;
        bool trusted;
        const char* log;
    } cases[] = {
        {"trusted", "IP:127.0.0.1", true, "INFO 飞书长连接已连接"},
        {"unknown authority", "IP:127.0.0.1", false, "certificate verify failed"},
        {"another host's", "DNS:open.feishu.cn", true, "certificate verify failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        make_certificate(dir.path(), c.subject_alt_name);
        TlsWebSocketServer server(dir.path());
        test::FakeFeishuSettings settings;
        // The fake gives this address as the long-connection endpoint, so the client gets its
        // credentials from the fake and then dials the TLS server.
        settings.ws_url =
            "wss://127.0.0.1:" + std::to_string(server.port()) + "/ws/v2?service_id=1";
        test::FakeFeishu fake(settings);

        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> logs;
        LongConnection::Options options;
        // Without ca_file the connection falls back to its default trust, which does not include
        // this freshly made certificate.
        if (c.trusted)
            options.ca_file = (dir / "cert.pem").string();
        LongConnection connection(
            {fake.domain(), test::FAKE_APP_ID, test::FAKE_APP_SECRET}, [](const std::string&) {},
            [&](const std::string& level, const std::string& message) {
                {
                    std::lock_guard lock(mutex);
                    logs.push_back(level + " " + message);
                }
                changed.notify_all();
            },
            options);
        std::thread runner([&] { connection.run(); });
        {
            std::unique_lock lock(mutex);
            // Waits up to 10 seconds for a log line containing the case's expected text; on
            // timeout the last line logged is shown.
            EXPECT_TRUE(changed.wait_for(lock, 10s, [&] {
                for (const auto& line : logs) {
                    if (line.find(c.log) != std::string::npos)
                        return true;
                }
                return false;
            })) << (logs.empty() ? "no log" : logs.back());
            // The connected line must appear in the trusted case and in no other, so a bad
            // certificate that still connected would fail here.
            for (const auto& line : logs) {
                EXPECT_EQ(line == "INFO 飞书长连接已连接",
                          c.log == std::string("INFO 飞书长连接已连接"))
                    << line;
            }
        }
        // stop() before join() so run() returns, and the connection and server outlive the thread
        // using them.
        connection.stop();
        runner.join();
    }
}

}  // namespace
}  // namespace qm::feishu
