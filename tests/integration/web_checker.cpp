// check_webpage against real HTTP servers on 127.0.0.1: redirects, the address rule at every
// hop, pinned connections, the body bound and HTTP failures.

#include "core/web_checker.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/gate.h"

namespace qm {
namespace {

// httplib offers no ready event; poll its state with a deadline.
void wait_until_running(httplib::Server& server) {
    // Checks every millisecond for up to 10 seconds; throwing makes a test fail at once instead of
    // hanging.
    if (!test::poll_until([&] { return server.is_running(); }, std::chrono::seconds(10),
                          std::chrono::milliseconds(1))) {
        throw std::runtime_error("test server did not start within 10 s");
    }
}

class PageServer {
  public:
    PageServer() {
        // bind_to_any_port picks a free port; a value of zero or below means binding failed.
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) {
            throw std::runtime_error("cannot bind 127.0.0.1");
        }
        // The constructor waits until the server is running, so the first request from a test
        // cannot arrive before it listens.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        wait_until_running(server_);
    }
    ~PageServer() {
        // stop comes before join: it makes listen_after_bind return, without which the join would
        // block.
        server_.stop();
        thread_.join();
    }
    httplib::Server& routes() { return server_; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int port() const { return port_; }
    std::atomic<int> requests{0};

  private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

// Returns the exception text, or "(checked)" when the check passed, so an unexpected success shows
// up as a plain mismatch.
std::string failure_of(const std::string& url, HostResolver resolver = {}) {
    try {
        check_webpage(url, {}, std::move(resolver));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(checked)";
}

// Has a title, a lang attribute, description and viewport meta tags and exactly one link, the
// fields the first test reads back.
const std::string kPage =
    "<html lang=zh><title>本机页面</title><meta name=description content=简介>"
    "<meta name=viewport content=\"width=device-width\"><a href=/x>x</a></html>";

TEST(WebCheckerHttp, LoopbackPageWithPortAndHeaders) {
    PageServer server;
    std::string user_agent, accept, encoding;
    server.routes().Get("/page", [&](const httplib::Request& req, httplib::Response& res) {
        user_agent = req.get_header_value("User-Agent");
        accept = req.get_header_value("Accept");
        encoding = req.get_header_value("Accept-Encoding");
        res.set_content(kPage, "text/html; charset=utf-8");
    });
    const WebCheckResult result = check_webpage(server.url("/page"));
    // With no redirect the reported URL is the one requested.
    EXPECT_EQ(result.url, server.url("/page"));
    EXPECT_EQ(result.status_code, 200);
    EXPECT_EQ(result.title, "本机页面");
    EXPECT_EQ(result.language, "zh");
    EXPECT_EQ(result.link_count, 1);
    EXPECT_EQ(result.summary, "页面基础检查通过");
    EXPECT_EQ(user_agent, "QuenmoralAI-WebChecker/1.0");
    EXPECT_EQ(accept, "text/html,application/xhtml+xml");
    // An empty Accept-Encoding means the request asked for no compressed body.
    EXPECT_EQ(encoding, "");  // no compressed transfer requested
}

TEST(WebCheckerHttp, RedirectsAreFollowedAndEachHopChecked) {
    PageServer server;
    PageServer other;
    // /hop/n redirects to /hop/(n-1) and /hop/0 to /final, odd n with 302 and even n with 307, so
    // /hop/9 takes ten redirects to reach /final.
    server.routes().Get(R"(/hop/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        const int n = std::stoi(req.matches[1]);
        res.set_redirect(n == 0 ? "/final" : "/hop/" + std::to_string(n - 1), n % 2 ? 302 : 307);
    });
    server.routes().Get("/final", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(kPage, "text/html");
    });
    server.routes().Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
        // Redirects to itself, so the redirect limit is the only thing that stops it.
        res.set_redirect("/loop", 301);
    });
    server.routes().Get("/to-metadata", [&](const httplib::Request&, httplib::Response& res) {
        // Points at a link-local address, which the address rule must refuse even when it comes
        // from a redirect.
        res.set_redirect("http://169.254.169.254/latest/meta-data/", 302);
    });
    server.routes().Get("/to-named", [&](const httplib::Request&, httplib::Response& res) {
        // Sends the check to a name that only the test resolver knows, on the other server's port.
        res.set_redirect("http://mixed.test:" + std::to_string(other.port()) + "/", 303);
    });
    server.routes().Get("/to-ftp", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("ftp://127.0.0.1/file", 302);
    });
    server.routes().Get("/to-credentials", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(other.url("/").replace(7, 0, "me:pw@"), 308);
    });
    other.routes().Get("/", [&](const httplib::Request&, httplib::Response& res) {
        ++other.requests;
        res.set_content(kPage, "text/html");
    });
    // A name that resolves to this machine and to a link-local address.
    const HostResolver resolver = [](const std::string& host) {
        if (host == "mixed.test") {
            return std::vector{*platform::parse_ip("127.0.0.1"),
                               *platform::parse_ip("169.254.169.254")};
        }
        // Every name other than mixed.test goes to the system resolver.
        return platform::resolve_host(host);
    };

    const WebCheckResult ten = check_webpage(server.url("/hop/9"));
    EXPECT_EQ(ten.url, server.url("/final"));
    // /hop/10 needs an eleventh redirect; the refused one is /hop/0's response, so its 307 status
    // appears in the message.
    EXPECT_EQ(failure_of(server.url("/hop/10")), "网页返回错误：307");
    EXPECT_EQ(failure_of(server.url("/loop")), "网页返回错误：301");
    EXPECT_EQ(failure_of(server.url("/to-metadata")), "这个网页地址不可访问");
    // One passing and one failing address are enough to refuse the whole name.
    EXPECT_EQ(failure_of(server.url("/to-named"), resolver), "这个网页地址不可访问");
    EXPECT_EQ(failure_of(server.url("/to-ftp")), "网页地址格式不正确");
    EXPECT_EQ(failure_of(server.url("/to-credentials")), "网页地址不能包含账号密码");
    // The refused targets were never asked for anything.
    EXPECT_EQ(other.requests.load(), 0);
}

TEST(WebCheckerHttp, ConnectsOnlyToTheAddressesThatPassed) {
    PageServer server;
    server.routes().Get("/", [&](const httplib::Request& req, httplib::Response& res) {
        ++server.requests;
        res.set_content("<title>" + req.get_header_value("Host") + "</title>", "text/html");
    });
    // A name whose second answer would be the metadata service: only the first answer,
    // which passed the rule, is ever connected to; the system resolver never sees the name.
    int lookups = 0;
    // Answers loopback on the first lookup and link-local after that, so a second lookup at
    // connect time would reach the wrong address.
    const HostResolver rebinding = [&](const std::string& host) {
        EXPECT_EQ(host, "rebind.test");
        return std::vector{*platform::parse_ip(++lookups == 1 ? "127.0.0.1" : "169.254.169.254")};
    };
    const std::string url = "http://rebind.test:" + std::to_string(server.port()) + "/";
    const WebCheckResult result = check_webpage(url, {}, rebinding);
    EXPECT_EQ(lookups, 1);
    // The Host header keeps the name and port even though the connection goes to the address found
    // by the single lookup.
    EXPECT_EQ(result.title, "rebind.test:" + std::to_string(server.port()));
    EXPECT_EQ(server.requests.load(), 1);
}

TEST(WebCheckerHttp, BodyBoundStatusAndCharset) {
    PageServer server;
    // The padded page is exactly MAX_PAGE_BYTES long and must pass; /over adds one byte and must
    // be refused.
    const std::string padded_exact = kPage + std::string(MAX_PAGE_BYTES - kPage.size(), ' ');
    server.routes().Get("/exact", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(padded_exact, "text/html");
    });
    server.routes().Get("/over", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(padded_exact + " ", "text/html");
    });
    server.routes().Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
        // A 404 is reported as an error even though it carries a full HTML page.
        res.status = 404;
        res.set_content(kPage, "text/html");
    });
    server.routes().Get("/gbk", [&](const httplib::Request&, httplib::Response& res) {
        // The quoted charset marks the title bytes as GBK; they must be converted to UTF-8 to
        // equal the expected title.
        res.set_content("<title>\xD6\xD0\xCE\xC4</title>", "text/html; charset=\"GBK\"");
    });
    server.routes().Get("/json", [&](const httplib::Request&, httplib::Response& res) {
        // A content type that is not HTML is refused.
        res.set_content("{}", "application/json");
    });
    EXPECT_EQ(check_webpage(server.url("/exact")).title, "本机页面");
    EXPECT_EQ(failure_of(server.url("/over")), "网页内容过大，暂时无法检查");
    EXPECT_EQ(failure_of(server.url("/missing")), "网页返回错误：404");
    EXPECT_EQ(check_webpage(server.url("/gbk")).title, "中文");
    EXPECT_EQ(failure_of(server.url("/json")), "这个地址返回的不是网页");
}

// A listener that answers every connection with fixed bytes and closes.
class RawServer {
  public:
    // Binds loopback port 0 so the kernel chooses a free port, which getsockname then reads back;
    // the thread serves a single connection and ends.
    explicit RawServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("raw server");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) {
                return;
            }
            char request[4096];
            // The request is read once and ignored; the fixed reply goes out regardless of what
            // was asked.
            [[maybe_unused]] const auto got = ::recv(client, request, sizeof request, 0);
            [[maybe_unused]] const auto sent = ::send(client, reply_.data(), reply_.size(), 0);
            ::close(client);
        });
    }
    ~RawServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  private:
    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(WebCheckerHttp, BrokenAnswersAndClosedPorts) {
    RawServer cut(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000\r\n\r\n<title>");
    EXPECT_EQ(failure_of(cut.url()), "网页没有完整传回，请稍后重试");

    // An empty reply closes the connection with no status line, and that gives the same message as
    // a port where nothing listens.
    RawServer silent("");
    EXPECT_EQ(failure_of(silent.url()), "无法打开网页，请检查地址和网络");

    // A port that was just free: nothing listens there.
    int closed_port = 0;
    {
        // The server is destroyed at the end of the scope, so its port is free with nothing
        // listening.
        PageServer gone;
        closed_port = gone.port();
    }
    EXPECT_EQ(failure_of("http://127.0.0.1:" + std::to_string(closed_port) + "/"),
              "无法打开网页，请检查地址和网络");
}

TEST(WebCheckerHttp, Ipv6Loopback) {
    httplib::Server server;
    // Returns zero or below when ::1 cannot be bound; the test is then skipped rather than failed.
    const int port = server.bind_to_any_port("::1");
    if (port <= 0) {
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<title>six</title>", "text/html");
    });
    std::thread thread([&] { server.listen_after_bind(); });
    wait_until_running(server);
    const std::string url = "http://[::1]:" + std::to_string(port) + "/";
    std::string title;
    // The failure text becomes the title, so the server is still stopped and joined below before
    // the comparison reports it.
    try {
        title = check_webpage(url).title;
    } catch (const std::exception& e) {
        title = e.what();
    }
    server.stop();
    thread.join();
    EXPECT_EQ(title, "six");
}

}  // namespace
}  // namespace qm
