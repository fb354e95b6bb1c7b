#pragma once

// The phone gateway: a small HTTP server on this PC. A phone browser on the local network opens
// its page, pairs once with the six-digit code the desktop shows and then, with the token it
// received, submits tasks as channel "remote", lists them and stops the running one.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/audit.h"
#include "core/codex_service.h"
#include "core/settings.h"

namespace qm {

namespace gateway {
class HttpServer;
struct HttpRequest;
struct HttpReply;
}  // namespace gateway

inline constexpr std::string_view GATEWAY_CHANNEL = "remote";
inline constexpr std::string_view GATEWAY_VERSION = "0.2.0";
inline constexpr std::string_view DEVICE_FILE_NAME = "devices.json";
inline constexpr std::string_view DEFAULT_DEVICE_NAME = "iPhone";
inline constexpr std::size_t DEVICE_NAME_LIMIT = 80;

inline constexpr std::string_view PAIRING_CODE_INVALID = "配对码无效";
inline constexpr std::string_view PAIRING_LOCKED = "尝试次数过多，请稍后再试";
inline constexpr std::string_view DEVICE_NOT_AUTHORISED = "设备未授权";
inline constexpr std::string_view TASK_NOT_FOUND = "任务不存在";
inline constexpr std::string_view PROMPT_EMPTY = "提示词不能为空";
inline constexpr std::string_view NO_SUCH_ENDPOINT = "接口不存在";
inline constexpr std::string_view BODY_TOO_LARGE = "请求内容过大";
inline constexpr std::string_view INTERNAL_ERROR = "服务器内部错误";

// The largest request body read; a longer announced one is answered 413 unread.
inline constexpr std::size_t MAX_BODY_BYTES = 1024 * 1024;
// Wrong pairing codes in a row (from any client) that retire the code and pause pairing.
inline constexpr int MAX_PAIRING_FAILURES = 5;

struct GatewayState {
    bool running = false;
    std::string pairing_code;
    std::string host;  // as configured
    int port = 0;      // as bound

    bool operator==(const GatewayState&) const = default;
};

struct RemoteGatewayOptions {
    // How long pairing answers 429 after too many wrong codes.
    std::chrono::milliseconds pairing_lockout{30000};
    std::chrono::milliseconds read_timeout{10000};
    std::chrono::milliseconds write_timeout{10000};
    std::size_t workers = 16;          // requests served at once
    std::size_t max_connections = 64;  // served and waiting; more are answered 503
    // Told every new pairing code (at start, after a pairing, after too many wrong codes), so
    // the desktop can show it. Called on whichever thread drew it, without locks held.
    std::function<void(const std::string& code)> on_pairing_code;
};

class RemoteGateway {
  public:
    using Options = RemoteGatewayOptions;

    // Loads devices.json from beside the audit database; opens no socket.
    RemoteGateway(CodexService& service, AppSettings& settings, AuditStore& audit,
                  LogCallback on_log, Options options = {});
    ~RemoteGateway();
    RemoteGateway(const RemoteGateway&) = delete;
    RemoteGateway& operator=(const RemoteGateway&) = delete;

    // Binds remote_host:remote_port (port 0: the system chooses) and serves on the thread
    // "remote-gateway". Unchanged state when already running. Throws std::runtime_error when
    // the address cannot be bound; the gateway then stays stopped.
    GatewayState start();
    // Ends the server and every open connection, then returns. Safe when stopped.
    void stop();
    std::string create_pairing_code();

    GatewayState state() const;
    // Phone connections being served or waiting for a thread; 0 when stopped.
    std::size_t open_connections();
    const std::filesystem::path& device_file() const { return device_file_; }

    // Steps reachable for tests and the fuzz target.
    gateway::HttpReply _dispatch(const gateway::HttpRequest& request,
                                 const std::function<std::string(std::size_t)>& read_body);
    // The bytes the server answers to one request given as bytes, without a socket.
    std::string _answer_bytes(std::string_view request_bytes);

  private:
    gateway::HttpReply route(const gateway::HttpRequest& request,
                             const std::function<std::string(std::size_t)>& read_body);
    gateway::HttpReply refuse_unparsed(const gateway::HttpRequest& request);
    gateway::HttpReply pair(const gateway::HttpRequest& request,
                            const std::function<std::string(std::size_t)>& read_body);
    gateway::HttpReply progress(const std::string& task_id);
    gateway::HttpReply submit(const gateway::HttpRequest& request,
                              const std::function<std::string(std::size_t)>& read_body);
    bool authorised(const gateway::HttpRequest& request) const;
    std::string tasks_json(const std::vector<Task>& tasks);
    std::string draw_pairing_code_locked();
    void save_devices_locked(const std::vector<std::pair<std::string, std::string>>& devices);
    std::unique_ptr<gateway::HttpServer> make_server();
    void shut_down_server();
    void log(const std::string& level, const std::string& message) const;

    CodexService& service_;
    AppSettings& settings_;
    AuditStore& audit_;
    LogCallback on_log_;
    Options options_;
    const std::filesystem::path device_file_;

    // Guards the device tokens, their file, the pairing code with its failure count, and the
    // state; pairing holds it from comparing the code to renewing it.
    mutable std::mutex mutex_;
    GatewayState state_;
    std::string pairing_code_;
    // Token digests and device names in the order the phones paired (the file's order).
    std::vector<std::pair<std::string, std::string>> devices_;
    std::map<std::string, std::size_t> device_index_;  // digest → position in devices_
    int pairing_failures_ = 0;
    std::optional<std::chrono::steady_clock::time_point> pairing_locked_until_;

    // Each listed task's wire text, kept while the task stays as it was: phones refresh the
    // whole list every few seconds, and writing every task anew was most of that work.
    std::mutex task_texts_mutex_;
    std::unordered_map<std::string, std::pair<Task, std::string>> task_texts_;

    // Serialises start and stop; the server and its thread change only under it.
    std::mutex lifecycle_mutex_;
    std::unique_ptr<gateway::HttpServer> server_;
    std::thread thread_;
};

// This PC's IPv4 address on the local network, for the phone address shown beside the pairing
// code; "127.0.0.1" when there is no route out.
std::string local_ip();

// A task's wire form: Task::as_dict() as compact JSON text.
std::string task_json(const Task& task);

// The phone page served at "/".
std::string_view phone_page();

}  // namespace qm
