// Address literals and resolution, the gateway's socket operations on a loopback connection,
// and the address the system sends from.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/dns.h"
#include "platform/net.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Each test starts Winsock in SetUp and ends it in TearDown, so every WSAStartup is matched by one
// WSACleanup.
class Winsock : public testing::Test {
  protected:
    void SetUp() override {
        WSADATA data{};
        ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { ::WSACleanup(); }
};

TEST_F(Winsock, AddressLiteralsAndResolution) {
    struct Case {
        const char* text;
        bool literal;
        bool v6;
        const char* printed;
    };
    // literal says whether parse_ip accepts the text, and printed is its canonical form, with the
    // zero groups of fe80:0:0:0:0:0:0:1 shortened to fe80::1. Brackets, an octet above 255, a name
    // and the empty string are all rejected.
    const Case cases[] = {
        {"127.0.0.1", true, false, "127.0.0.1"},
        {"::1", true, true, "::1"},
        {"fe80:0:0:0:0:0:0:1", true, true, "fe80::1"},
        {"[::1]", false, false, ""},
        {"256.1.1.1", false, false, ""},
        {"localhost", false, false, ""},
        {"", false, false, ""},
    };
    for (const Case& c : cases) {
        const auto ip = platform::parse_ip(c.text);
        ASSERT_EQ(ip.has_value(), c.literal) << c.text;
        if (ip) {
            EXPECT_EQ(ip->v6, c.v6) << c.text;
            EXPECT_EQ(ip->text(), c.printed);
            // A literal resolves to a list holding just that address.
            EXPECT_EQ(platform::resolve_host(c.text), std::vector{*ip});
        }
    }
    EXPECT_FALSE(platform::parse_ip(std::string("127.0.0.1\0.5", 11)));

    // localhost may yield IPv4, IPv6 or both, and each result must be a loopback address.
    const auto local = platform::resolve_host("localhost");
    ASSERT_FALSE(local.empty());
    for (const auto& address : local) {
        EXPECT_TRUE(address.text() == "127.0.0.1" || address.text() == "::1") << address.text();
    }
    // Names under .invalid never resolve, so this checks that the failure surfaces as
    // runtime_error.
    EXPECT_THROW(platform::resolve_host("no-such-host.invalid"), std::runtime_error);
}

TEST_F(Winsock, ReceiveSendWaitAndTheEndOfSending) {
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    platform::allow_quick_rebind(static_cast<platform::SocketHandle>(listener));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // The backlog is changed after listen, on a socket that is already listening.
    platform::set_listen_backlog(static_cast<platform::SocketHandle>(listener), 8);
    int length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

    // A second socket cannot take the port while the first holds it.
    const SOCKET rival = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // Even with quick rebinding allowed on both sockets, the rival must not get the port the
    // listener holds.
    platform::allow_quick_rebind(static_cast<platform::SocketHandle>(rival));
    EXPECT_NE(::bind(rival, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    platform::close_socket(static_cast<platform::SocketHandle>(rival));

    const SOCKET client = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const SOCKET server = ::accept(listener, nullptr, nullptr);
    ASSERT_NE(server, INVALID_SOCKET);
    const auto c = static_cast<platform::SocketHandle>(client);
    const auto s = static_cast<platform::SocketHandle>(server);

    // A zero wait only polls; nothing has been sent yet, so it must report not readable.
    EXPECT_FALSE(platform::wait_readable(s, 0ms));
    const std::string message = "你好 gateway";
    ASSERT_EQ(platform::send_some(c, message.data(), message.size()),
              static_cast<std::ptrdiff_t>(message.size()));
    ASSERT_TRUE(platform::wait_readable(s, 10s));
    // The message is 14 bytes of UTF-8 (two 3-byte characters, a blank and seven letters), which
    // fits the 64-byte buffer; the buffer is then cut to the count read.
    std::string received(64, '\0');
    std::ptrdiff_t got = platform::receive_some(s, received.data(), received.size());
    ASSERT_GT(got, 0);
    received.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(received, message);

    // The end of sending reaches the peer as a zero-byte read.
    platform::shutdown_sending(c);
    ASSERT_TRUE(platform::wait_readable(s, 10s));
    char byte = 0;
    EXPECT_EQ(platform::receive_some(s, &byte, 1), 0);
    platform::shutdown_both(s);
    // After shutdown_both, sending fails and send_some reports -1.
    EXPECT_EQ(platform::send_some(s, "x", 1), -1);

    platform::close_socket(c);
    platform::close_socket(s);
    platform::close_socket(static_cast<platform::SocketHandle>(listener));
}

TEST_F(Winsock, TheAddressTheSystemSendsFrom) {
    // Port 9 only fills in the destination; a zero port, an IPv6 literal or a host name yields no
    // address.
    EXPECT_EQ(platform::outgoing_ipv4_address("127.0.0.1", 9), "127.0.0.1");
    EXPECT_FALSE(platform::outgoing_ipv4_address("127.0.0.1", 0));
    EXPECT_FALSE(platform::outgoing_ipv4_address("::1", 9));
    EXPECT_FALSE(platform::outgoing_ipv4_address("localhost", 9));
}

}  // namespace
}  // namespace qm
