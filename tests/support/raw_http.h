#pragma once

// HTTP over a plain socket to 127.0.0.1, for tests that must send exactly the bytes they mean
// (odd methods, missing or lying headers, bodies cut short) and see exactly what comes back.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qm::test {

struct RawResponse {
    int status = 0;                              // 0 when no status line came back
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    bool closed = false;  // the server ended the connection after its answer

    std::string header(const std::string& lower_case_name) const {
        const auto found = headers.find(lower_case_name);
        return found == headers.end() ? std::string() : found->second;
    }
};

// Splits an answer as it came off the wire.
RawResponse parse_raw_response(std::string_view bytes, bool closed);

// One request line plus Host; Authorization and Content-Length only when given.
std::string request_bytes(std::string_view method, std::string_view target,
                          const std::optional<std::string>& authorization = std::nullopt,
                          const std::optional<std::string>& body = std::nullopt);

// A connected client socket; closed with the object.
class ClientSocket {
  public:
    explicit ClientSocket(int port);
    ~ClientSocket();
    ClientSocket(const ClientSocket&) = delete;
    ClientSocket& operator=(const ClientSocket&) = delete;

    bool connected() const { return fd_ >= 0; }
    bool send(std::string_view bytes);
    // Everything received until the server closes or `timeout` passes.
    RawResponse read_answer(std::chrono::milliseconds timeout);

  private:
    int fd_ = -1;
};

// A free port on 127.0.0.1 below the system's range of outgoing ports, so no client connection
// takes it while a test restarts a server on it.
int port_outside_outgoing_range();

// Sends `bytes` on a new connection and reads the answer.
RawResponse raw_http(int port, std::string_view bytes,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace qm::test
