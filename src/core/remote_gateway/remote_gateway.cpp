/*
 * Serves the phone's HTTP API on top of the gateway's HttpServer. Every request enters through
 * _dispatch, which turns exceptions into a 413 or a logged 500. route() answers the page, the
 * health check and pairing without a token, and every other path only with a paired device's
 * bearer token. Pairing checks a six-digit code, hands out a random token and keeps only its
 * SHA-256 digest, in a JSON file next to the audit store that is loaded at construction and
 * rewritten on each pairing. lifecycle_mutex_ orders start, stop and destruction around the
 * serving thread; mutex_ guards the pairing state, the device list and state_.
 */
#include "core/remote_gateway/remote_gateway.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/remote_gateway/http_server.h"
#include "core/security.h"
#include "core/text.h"
#include "platform/crypto.h"
#include "platform/file_reader.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/thread_name.h"

namespace qm {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using gateway::HttpReply;
using gateway::HttpRequest;

// JSON replies say UTF-8 because json_reply dumps with ensure_ascii off, so non-ASCII text such as
// the Chinese error messages goes out as raw UTF-8 bytes.
constexpr const char* JSON_TYPE = "application/json; charset=utf-8";
constexpr const char* HTML_TYPE = "text/html; charset=utf-8";
// 32 random bytes encode to 43 token characters in new_device_token.
constexpr std::size_t TOKEN_BYTES = 32;
// Codes run from 000000 to 999999, printed with leading zeros by new_pairing_code.
constexpr std::uint32_t PAIRING_CODE_RANGE = 1000000;
// Any address outside the local network: connecting a UDP socket to it only picks the route.
constexpr const char* ROUTE_PROBE_ADDRESS = "8.8.8.8";
constexpr int ROUTE_PROBE_PORT = 80;
// Both carry their slashes, so an id is whatever lies strictly between them, e.g.
// "/api/v1/tasks/abc/progress" gives "abc".
constexpr std::string_view TASKS_PREFIX = "/api/v1/tasks/";
constexpr std::string_view PROGRESS_SUFFIX = "/progress";

// A body announced longer than MAX_BODY_BYTES; answered 413 rather than as a failure.
struct BodyTooLarge {};

// The string is filled in place by the platform's random source; its bytes are raw and may include
// NUL.
std::string random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    platform::random_bytes({reinterpret_cast<unsigned char*>(bytes.data()), count});
    return bytes;
}

// Returns the code as six decimal digits, drawn uniformly.
std::string new_pairing_code() {
    // Draws above the largest multiple of the range are redrawn, so every code is as likely.
    constexpr std::uint32_t limit =
        std::numeric_limits<std::uint32_t>::max() / PAIRING_CODE_RANGE * PAIRING_CODE_RANGE;
    // The limit works out to 4294 * 1000000 = 4294000000, so the 967296 highest uint32 values are
    // redrawn; any accepted value modulo 1000000 then hits each code exactly 4294 ways.
    std::uint32_t value;
    do {
        const std::string bytes = random_bytes(sizeof value);
        std::memcpy(&value, bytes.data(), sizeof value);
    } while (value >= limit);
    char code[8];
    // Six digits plus the terminator fit in eight bytes; e.g. a value of 42 prints as "000042".
    std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(value % PAIRING_CODE_RANGE));
    return code;
}

// URL-safe Base64 without the trailing "=".
std::string new_device_token() {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // The 32 bytes split into ten full groups of three and a final group of two.
    const std::string bytes = random_bytes(TOKEN_BYTES);
    std::string encoded;
    // Four digits per three bytes, rounded up: (32 * 4 + 2) / 3 = 43, the exact encoded length.
    encoded.reserve((bytes.size() * 4 + 2) / 3);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // left is 3 for each full group and 2 for the last of the 32 bytes.
        const std::size_t left = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            // Missing bytes are zero padding, so a two-byte tail still forms a 24-bit group whose
            // unused low bits are simply not emitted.
            const std::uint32_t byte = k < left ? static_cast<unsigned char>(bytes[i + k]) : 0;
            group = (group << 8) | byte;
        }
        // Three bytes give four digits; one or two give two or three.
        for (std::size_t k = 0; k <= left; ++k)
            encoded += ALPHABET[(group >> (18 - 6 * k)) & 63];
    }
    // E.g. 32 bytes give 10 * 4 + 3 = 43 characters.
    return encoded;
}

// An empty expected code never matches, so pairing fails until draw_pairing_code_locked has set
// one.
bool same_code(std::string_view given, std::string_view expected) {
    // The length of a code is no secret; its digits are compared in constant time.
    return !expected.empty() && given.size() == expected.size() &&
           platform::equal_in_constant_time(given.data(), expected.data(), given.size());
}

// The replace handler puts U+FFFD in place of invalid UTF-8 instead of letting dump throw, so a
// reply carrying client text is always sent.
HttpReply json_reply(int status, const ordered_json& payload) {
    return {status, JSON_TYPE,
            payload.dump(-1, ' ', false, ordered_json::error_handler_t::replace)};
}

HttpReply error_reply(int status, std::string_view text) {
    return json_reply(status, ordered_json{{"error", text}});
}

// The JSON library's own string writing, so the text is exactly what as_dict() would give.
void append_json_string(std::string& out, const std::string& value) {
    out += json(value).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// Written directly rather than through Task::as_dict: building a JSON document per task made
// listing a thousand tasks several times slower than sending them.
std::string task_json(const Task& task) {
    // 200 bytes cover the keys, quotes and short fields; the three free-text fields dominate the
    // size.
    std::string out;
    out.reserve(200 + task.prompt.size() + task.output.size() + task.workspace.size());
    const auto member = [&out](const char* key, const std::string& value) {
        out += key;
        append_json_string(out, value);
    };
    // Members are written in a fixed order and each key literal carries its leading comma, so the
    // result is one complete JSON object.
    member("{\"id\":", task.id);
    member(",\"channel\":", task.channel);
    member(",\"prompt\":", task.prompt);
    member(",\"workspace\":", task.workspace);
    member(",\"runtime\":", task.runtime);
    member(",\"status\":", task.status);
    member(",\"output\":", task.output);
    // total_tokens is the only member written as a bare number rather than a quoted string.
    out += ",\"total_tokens\":" + std::to_string(task.total_tokens);
    member(",\"created_at\":", task.created_at);
    member(",\"updated_at\":", task.updated_at);
    out += '}';
    return out;
}

namespace {

// Used for single-task answers: 200 for a lookup, 202 for a submission.
HttpReply task_reply(int status, const Task& task) {
    return {status, JSON_TYPE, task_json(task)};
}

// A member as text: strings as they are, other values as their JSON text; absent or null
// gives nullopt.
std::optional<std::string> text_of(const json& object, const char* key) {
    // Used for fields in request bodies, so a client that sends {"code": 123456} still gets
    // "123456" compared; a number like 12345 becomes "12345" and fails the length check in
    // same_code.
    const auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::nullopt;
    if (found->is_string())
        return found->get<std::string>();
    return found->dump(-1, ' ', false, json::error_handler_t::replace);
}

// Without a '?', find returns npos and substr keeps the whole target.
std::string path_of(const std::string& target) {
    return target.substr(0, target.find('?'));
}

// Reads exactly the announced body (none when no length is announced) as a JSON object.
json read_json_object(const HttpRequest& request, const gateway::BodyReader& read_body) {
    // No Content-Length means zero, which yields an empty object without calling read_body.
    std::size_t length = 0;
    if (request.content_length) {
        const std::string announced = text::trim(*request.content_length);
        const char* first = announced.data();
        const char* last = first + announced.size();
        // from_chars rejects signs and spaces inside the digits, so "-5" or "1 2" stop before last
        // and throw; a number past size_t is announced as too large rather than malformed.
        const auto [end, error] = std::from_chars(first, last, length);
        if (announced.empty() || end != last)
            throw std::runtime_error("请求长度不是有效的数字");
        if (error == std::errc::result_out_of_range)
            throw BodyTooLarge{};
    }
    // Checked before any byte is read, so an oversized body is never buffered.
    if (length > MAX_BODY_BYTES)
        throw BodyTooLarge{};
    if (length == 0)
        return json::object();
    // read_body throws if the client sends fewer bytes or stalls; _dispatch then logs it and
    // answers 500.
    const std::string bytes = read_body(length);
    // The parser's own message would quote the body, which may hold a pairing code.
    json document = json::parse(bytes, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        throw std::runtime_error("请求内容不是 JSON 对象");
    return document;
}

// The device file is read once, at construction. Anything that is not a readable regular file
// within its bound counts as no file: no device is paired, and the next pairing rewrites it.
std::optional<std::string> read_device_file(const std::filesystem::path& path) {
    try {
        return platform::read_local_file(path, platform::DEVICES_FILE_LIMIT);
    } catch (const platform::FileReadError&) {
        return std::nullopt;
    }
}

}  // namespace

// device_file_ sits in the same folder as the audit store's file.
RemoteGateway::RemoteGateway(CodexService& service, AppSettings& settings, AuditStore& audit,
                             LogCallback on_log, Options options)
    : service_(service),
      settings_(settings),
      audit_(audit),
      on_log_(std::move(on_log)),
      options_(std::move(options)),
      device_file_(audit.path().parent_path() / DEVICE_FILE_NAME) {
    // Missing, unreadable or malformed: no device is paired; the next pairing rewrites it.
    const std::optional<std::string> content = read_device_file(device_file_);
    if (!content)
        return;
    // Parsing without exceptions: a malformed file leaves devices_ and device_index_ empty, as if
    // no device were paired.
    const json document = json::parse(*content, nullptr, false);
    if (!document.is_object())
        return;
    // Keys are token digests; an entry that is not an object, or lacks a string device_name, still
    // counts as paired with an empty name.
    for (const auto& [digest, entry] : document.items()) {
        std::string name;
        if (entry.is_object()) {
            const auto found = entry.find("device_name");
            if (found != entry.end() && found->is_string())
                name = found->get<std::string>();
        }
        // The index is taken before the push, so it names the element added on the next line.
        device_index_.emplace(digest, devices_.size());
        devices_.emplace_back(digest, std::move(name));
    }
}

// Shuts the server down and joins its thread before any member goes, because the request handlers
// capture this.
RemoteGateway::~RemoteGateway() {
    std::lock_guard life(lifecycle_mutex_);
    shut_down_server();
}

// Calling start while a server exists only reports the state; a second server is never made.
GatewayState RemoteGateway::start() {
    std::lock_guard life(lifecycle_mutex_);
    if (server_)
        return state();
    std::string host;
    int port = 0;
    {
        // Host and port are copied under the settings lock so the bind below runs without holding
        // it.
        const auto lock = settings_.lock();
        host = settings_.remote_host;
        port = settings_.remote_port;
    }
    std::unique_ptr<gateway::HttpServer> server = make_server();
    // If bind throws, nothing has changed yet: server_ stays null, state_ keeps running false and
    // no code is drawn.
    const int bound = server->bind(host, port);
    std::string code;
    {
        std::lock_guard lock(mutex_);
        // A fresh start clears any earlier lockout and guess count, then draws a new code.
        pairing_failures_ = 0;
        pairing_locked_until_.reset();
        code = draw_pairing_code_locked();
        state_.running = true;
        state_.host = host;
        state_.port = bound;
    }
    server_ = std::move(server);
    // The thread gets a raw pointer; shut_down_server joins the thread before resetting server_,
    // so the pointer stays valid for the whole serve() call.
    thread_ = std::thread([server = server_.get()] {
        platform::set_current_thread_name("remote-gateway");
        server->serve();
    });
    // Blocks until connections are accepted, so the pairing code is announced only once a phone
    // can reach the server.
    server_->wait_until_serving();
    log("INFO", "远程网关已启动：" + std::to_string(bound));
    // Called outside mutex_, so the callback may call state() without deadlocking.
    if (options_.on_pairing_code)
        options_.on_pairing_code(code);
    return state();
}

// Stopping an already stopped gateway still marks it not running and logs.
void RemoteGateway::stop() {
    std::lock_guard life(lifecycle_mutex_);
    shut_down_server();
    {
        std::lock_guard lock(mutex_);
        state_.running = false;
    }
    log("INFO", "远程网关已停止");
}

// Replaces the current code at once; the old code stops matching for any pairing attempt that
// takes mutex_ afterwards.
std::string RemoteGateway::create_pairing_code() {
    std::string code;
    {
        std::lock_guard lock(mutex_);
        code = draw_pairing_code_locked();
    }
    if (options_.on_pairing_code)
        options_.on_pairing_code(code);
    return code;
}

// Takes lifecycle_mutex_ so server_ cannot be reset mid-call by stop().
std::size_t RemoteGateway::open_connections() {
    std::lock_guard lock(lifecycle_mutex_);
    return server_ ? server_->connections() : 0;
}

// Returns a copy so callers read a consistent snapshot after the lock is released.
GatewayState RemoteGateway::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Turns every exception into an answer: BodyTooLarge gives 413, anything else is logged and
// answered 500 without the exception's text.
HttpReply RemoteGateway::_dispatch(const HttpRequest& request,
                                   const std::function<std::string(std::size_t)>& read_body) {
    try {
        return route(request, read_body);
    } catch (const BodyTooLarge&) {
        return error_reply(413, BODY_TOO_LARGE);
    } catch (const std::exception& error) {
        log("ERROR", std::string("远程接口异常：") + error.what());
    } catch (...) {
        log("ERROR", "远程接口异常：未知错误");
    }
    return error_reply(500, INTERNAL_ERROR);
}

// Builds a new server with the same handlers and limits, so request bytes can be answered through
// the full parsing and routing path without start() or a socket.
std::string RemoteGateway::_answer_bytes(std::string_view request_bytes) {
    return make_server()->answer(request_bytes);
}

// Routes are checked in order; the query string is dropped, so "/?x=1" still serves the page.
HttpReply RemoteGateway::route(const HttpRequest& request,
                               const std::function<std::string(std::size_t)>& read_body) {
    const std::string path = path_of(request.target);
    const bool get = request.method == "GET";
    const bool post = request.method == "POST";

    // The page, health check and pairing come before the token check because a phone has no token
    // until it pairs.
    if (get && path == "/")
        return {200, HTML_TYPE, std::string(phone_page())};
    if (get && path == "/api/v1/health") {
        return json_reply(
            200,
            ordered_json{{"ok", true}, {"product", "QuenmoralAI"}, {"version", GATEWAY_VERSION}});
    }
    if (post && path == "/api/v1/pair")
        return pair(request, read_body);

    // Every route below needs a paired device's token; unknown paths also get 401 rather than 404
    // without one.
    if (!authorised(request))
        return error_reply(401, DEVICE_NOT_AUTHORISED);

    if (get && path == "/api/v1/tasks")
        return {200, JSON_TYPE, tasks_json(service_.list_tasks())};
    // The size test makes the id non-empty: "/api/v1/tasks//progress" falls through to the plain
    // task lookup.
    if (get && path.starts_with(TASKS_PREFIX) && path.ends_with(PROGRESS_SUFFIX) &&
        path.size() > TASKS_PREFIX.size() + PROGRESS_SUFFIX.size()) {
        const std::string id = path.substr(
            TASKS_PREFIX.size(), path.size() - TASKS_PREFIX.size() - PROGRESS_SUFFIX.size());
        // An id holding a slash, as in "/api/v1/tasks/a/b/progress", falls through to the next
        // branch, which looks up only the text after the last slash.
        if (id.find('/') == std::string::npos)
            return progress(id);
    }
    // E.g. "/api/v1/tasks/abc" looks up "abc"; "/api/v1/tasks/" looks up the empty id.
    if (get && path.starts_with(TASKS_PREFIX)) {
        const std::optional<Task> task = service_.get_task(path.substr(path.rfind('/') + 1));
        return task ? task_reply(200, *task) : error_reply(404, TASK_NOT_FOUND);
    }
    if (post && path == "/api/v1/tasks")
        return submit(request, read_body);
    // Must be a POST; a GET of the same path reaches the task lookup above with the id "stop".
    if (post && path == "/api/v1/tasks/stop")
        return json_reply(200, ordered_json{{"stopped", service_.stop_current()}});
    if (post && path == "/api/v1/session/reset") {
        service_.reset_session(std::string(GATEWAY_CHANNEL));
        return json_reply(200, ordered_json{{"ok", true}});
    }
    return error_reply(404, NO_SUCH_ENDPOINT);
}

// Unknown ids give 404; known ones always give 200, with a default TaskProgress when the service
// has none for the task.
HttpReply RemoteGateway::progress(const std::string& task_id) {
    if (!service_.get_task(task_id))
        return error_reply(404, TASK_NOT_FOUND);
    // A task that is not running (queued or ended) has no steps.
    const TaskProgress progress = service_.progress(task_id).value_or(TaskProgress{});
    return json_reply(200, ordered_json{{"steps", progress.steps},
                                        {"elapsed_seconds", progress.elapsed_seconds}});
}

// Requests the HTTP library could not parse get the answer an unrouted path would get, so a client
// without a token learns nothing more from a broken request.
HttpReply RemoteGateway::refuse_unparsed(const HttpRequest& request) {
    // Answered as a request for a path without a route.
    return authorised(request) ? error_reply(404, NO_SUCH_ENDPOINT)
                               : error_reply(401, DEVICE_NOT_AUTHORISED);
}

// The body is read before mutex_ is taken, so a slow client does not hold up other requests while
// sending it.
HttpReply RemoteGateway::pair(const HttpRequest& request,
                              const std::function<std::string(std::size_t)>& read_body) {
    const json body = read_json_object(request, read_body);
    // A missing code becomes the empty string, which same_code never accepts.
    const std::string code = text_of(body, "code").value_or("");
    std::string new_code;
    std::optional<std::string> paired_name;
    HttpReply reply;
    {
        std::lock_guard lock(mutex_);
        const auto now = std::chrono::steady_clock::now();
        // While locked out, even the right code is refused and no guess is counted.
        if (pairing_locked_until_ && now < *pairing_locked_until_)
            return error_reply(429, PAIRING_LOCKED);
        // Clears an expired lockout so the next failures count from where the counter stands.
        pairing_locked_until_.reset();
        if (!same_code(code, pairing_code_)) {
            // E.g. with MAX_PAIRING_FAILURES of 5, guesses one to four give 403 and the fifth
            // retires the code and locks pairing.
            if (++pairing_failures_ < MAX_PAIRING_FAILURES)
                return error_reply(403, PAIRING_CODE_INVALID);
            // Too many guesses: this code is retired and pairing pauses.
            pairing_failures_ = 0;
            pairing_locked_until_ = now + options_.pairing_lockout;
            new_code = draw_pairing_code_locked();
            reply = error_reply(429, PAIRING_LOCKED);
        } else {
            const std::string token = new_device_token();
            const std::string name = text::first_code_points(
                text_of(body, "device_name").value_or(std::string(DEFAULT_DEVICE_NAME)),
                DEVICE_NAME_LIMIT);
            const std::string digest = platform::sha256_hex(token);
            // The new list is built on a copy so devices_ and device_index_ change only after the
            // file write succeeds; if it throws, lock_guard releases mutex_ and _dispatch answers
            // 500.
            std::vector<std::pair<std::string, std::string>> devices = devices_;
            devices.emplace_back(digest, name);
            // Written before it counts: a failed write leaves no token the file does not hold.
            save_devices_locked(devices);
            devices_ = std::move(devices);
            // The new device is the last element, so its index is size minus one.
            device_index_[digest] = devices_.size() - 1;
            pairing_failures_ = 0;
            new_code = draw_pairing_code_locked();
            paired_name = name;
            reply = json_reply(200, ordered_json{{"token", token}, {"device_name", name}});
        }
    }
    // The audit entry and the callback run after mutex_ is released; early 403 and 429 returns
    // skip both and keep the current code.
    if (paired_name)
        audit_.add("INFO", "pair", "设备已配对：" + *paired_name, GATEWAY_CHANNEL);
    if (options_.on_pairing_code)
        options_.on_pairing_code(new_code);
    return reply;
}

// The body is read and the settings copied before any check, so an empty prompt still reads the
// whole announced body.
HttpReply RemoteGateway::submit(const HttpRequest& request,
                                const std::function<std::string(std::size_t)>& read_body) {
    const json body = read_json_object(request, read_body);
    const std::string prompt = text::trim(text_of(body, "prompt").value_or(""));
    std::string workspace = text_of(body, "workspace").value_or("");
    std::vector<std::string> allowed;
    {
        const auto lock = settings_.lock();
        // A missing or empty workspace falls back to the desktop's current workspace, which is
        // then checked like any other.
        if (workspace.empty())
            workspace = settings_.workspace;
        allowed = settings_.allowed_workspaces;
    }
    if (prompt.empty())
        return error_reply(400, PROMPT_EMPTY);
    const SafetyDecision folder = validate_workspace(workspace, allowed);
    if (!folder.allowed)
        return error_reply(403, folder.reason);
    // Whatever the desktop's safe mode says.
    const SafetyDecision wording = inspect_remote_prompt(prompt);
    if (!wording.allowed)
        return error_reply(403, wording.reason);
    // The folder that was checked is the one Codex runs in, even if a link changes later.
    const std::string folder_to_run = normalize_workspace(workspace).value_or(workspace);
    const Task task = service_.submit(std::string(GATEWAY_CHANNEL), prompt, folder_to_run);
    return task_reply(202, task);
}

// The scheme match is case-sensitive and needs the single space; the digest of the rest is looked
// up, so raw tokens are never stored or compared.
bool RemoteGateway::authorised(const HttpRequest& request) const {
    constexpr std::string_view scheme = "Bearer ";
    if (!request.authorization || !request.authorization->starts_with(scheme))
        return false;
    const std::string_view token = std::string_view(*request.authorization).substr(scheme.size());
    if (token.empty())
        return false;
    // Hashing happens before mutex_ is taken, keeping the locked part to one lookup.
    const std::string digest = platform::sha256_hex(token);
    std::lock_guard lock(mutex_);
    return device_index_.contains(digest);
}

// Cached text is reused only when every field of the cached Task equals the current one, so any
// change to a task re-encodes it.
std::string RemoteGateway::tasks_json(const std::vector<Task>& tasks) {
    const auto same = [](const Task& a, const Task& b) {
        return a.id == b.id && a.channel == b.channel && a.prompt == b.prompt &&
               a.workspace == b.workspace && a.runtime == b.runtime && a.status == b.status &&
               a.output == b.output && a.total_tokens == b.total_tokens &&
               a.created_at == b.created_at && a.updated_at == b.updated_at;
    };
    std::string body = "{\"tasks\":[";
    for (std::size_t i = 0; i < tasks.size(); ++i) {
        if (i > 0)
            body += ',';
        const Task& task = tasks[i];
        {
            std::lock_guard lock(task_texts_mutex_);
            const auto found = task_texts_.find(task.id);
            // The lock covers only the lookup; encoding below runs unlocked, so two threads may
            // encode the same task and the later insert simply replaces identical text.
            if (found != task_texts_.end() && same(found->second.first, task)) {
                body += found->second.second;
                continue;
            }
        }
        std::string text = task_json(task);
        body += text;
        // Stores a copy of the task with its text so the next listing can compare every field.
        std::lock_guard lock(task_texts_mutex_);
        task_texts_.insert_or_assign(task.id, std::make_pair(task, std::move(text)));
    }
    body += "]}";
    return body;
}

// Callers hold mutex_; state_ gets the same code so state() reports the one pairing accepts.
std::string RemoteGateway::draw_pairing_code_locked() {
    pairing_code_ = new_pairing_code();
    state_.pairing_code = pairing_code_;
    return pairing_code_;
}

// Rewrites the whole file from the given list, keeping its order, through an atomic write so a
// reader never sees a half-written file.
void RemoteGateway::save_devices_locked(
    const std::vector<std::pair<std::string, std::string>>& devices) {
    ordered_json document = ordered_json::object();
    for (const auto& [digest, name] : devices)
        document[digest] = ordered_json{{"device_name", name}};
    platform::write_file_atomically(
        device_file_, document.dump(2, ' ', false, ordered_json::error_handler_t::replace));
}

// max_head_bytes keeps the HttpLimits default; only timeouts and counts come from Options.
std::unique_ptr<gateway::HttpServer> RemoteGateway::make_server() {
    gateway::HttpLimits limits;
    limits.read_timeout = options_.read_timeout;
    limits.write_timeout = options_.write_timeout;
    limits.workers = options_.workers;
    limits.max_connections = options_.max_connections;
    // Both handlers capture this, so the server must be shut down before the gateway is destroyed,
    // as the destructor does.
    return gateway::make_http_server(
        [this](const HttpRequest& request, const gateway::BodyReader& read_body) {
            return _dispatch(request, read_body);
        },
        [this](const HttpRequest& request) { return refuse_unparsed(request); }, limits);
}

// Order matters: shutdown lets serve() return, join waits for it, and only then is the server
// destroyed.
void RemoteGateway::shut_down_server() {
    if (!server_)
        return;
    server_->shutdown();
    if (thread_.joinable())
        thread_.join();
    server_.reset();
}

// Every log line carries the gateway channel; with no callback, logging does nothing.
void RemoteGateway::log(const std::string& level, const std::string& message) const {
    if (on_log_)
        on_log_(level, message, std::string(GATEWAY_CHANNEL));
}

// Uses the address the system would route outward through; with no such route it falls back to the
// loopback address.
std::string local_ip() {
    return platform::outgoing_ipv4_address(ROUTE_PROBE_ADDRESS, ROUTE_PROBE_PORT)
        .value_or("127.0.0.1");
}

}  // namespace qm
