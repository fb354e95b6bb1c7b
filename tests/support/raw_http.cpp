/*
 * Raw HTTP/1.1 client for loopback tests: request_bytes builds the bytes, ClientSocket sends them
 * and reads until close or deadline, and parse_raw_response splits the result into status,
 * lower-case headers and body. raw_http chains the three on one fresh connection;
 * port_outside_outgoing_range finds a port a server can bind.
 */
#include "support/raw_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <random>

namespace qm::test {

RawResponse parse_raw_response(std::string_view bytes, bool closed) {
    RawResponse response;
    response.closed = closed;
    const std::size_t head_end = bytes.find("\r\n\r\n");
    // Without the blank line or the "HTTP/1.1 " prefix only `closed` is filled and status stays 0.
    if (head_end == std::string_view::npos || !bytes.starts_with("HTTP/1.1 "))
        return response;
    std::string_view head = bytes.substr(0, head_end);
    response.body = std::string(bytes.substr(head_end + 4));
    std::size_t line_end = head.find("\r\n");
    // The status is the three characters after "HTTP/1.1 "; "HTTP/1.1 404 Not Found" gives 404.
    response.status = std::atoi(std::string(head.substr(9, 3)).c_str());
    // Each pass drops the line just read. The last header has no CRLF after it in `head`, so find
    // gives npos and substr takes the rest. A repeated header keeps its last value.
    while (line_end != std::string_view::npos) {
        head.remove_prefix(line_end + 2);
        line_end = head.find("\r\n");
        const std::string_view line = head.substr(0, line_end);
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        std::string_view value = line.substr(colon + 1);
        while (value.starts_with(' '))
            value.remove_prefix(1);
        response.headers[name] = std::string(value);
    }
    return response;
}

std::string request_bytes(std::string_view method, std::string_view target,
                          const std::optional<std::string>& authorization,
                          const std::optional<std::string>& body) {
    // Content-Length counts bytes, so a UTF-8 body of two Chinese characters is sent with length
    // 6.
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    out += "Host: 127.0.0.1\r\n";
    if (authorization)
        out += "Authorization: " + *authorization + "\r\n";
    if (body)
        out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body->size()) +
               "\r\n";
    out += "\r\n";
    if (body)
        out += *body;
    return out;
}

ClientSocket::ClientSocket(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect leaves fd_ at -1, which connected() reports and which makes send fail at
    // once.
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

ClientSocket::~ClientSocket() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool ClientSocket::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; after a
        // short write the remainder goes on the next pass.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

RawResponse ClientSocket::read_answer(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string received;
    bool closed = false;
    char buffer[16384];
    while (fd_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{fd_, POLLIN, 0};
        // A poll time-out or error ends the read with closed false; recv returning 0 or an error
        // counts as closed.
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
            break;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed = true;
            break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    return parse_raw_response(received, closed);
}

int port_outside_outgoing_range() {
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Up to 200 random ports in 20000 to 32000 are tried. A successful bind means the port was
        // free then, and the socket is closed at once so the caller can bind it. Returns 0 when
        // all tries fail.
        const int port = std::uniform_int_distribution<int>(20000, 32000)(random);
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free)
            return port;
    }
    return 0;
}

RawResponse raw_http(int port, std::string_view bytes, std::chrono::milliseconds timeout) {
    ClientSocket socket(port);
    // A failed connect or send gives a default RawResponse with status 0.
    if (!socket.connected() || !socket.send(bytes))
        return {};
    return socket.read_answer(timeout);
}

}  // namespace qm::test
