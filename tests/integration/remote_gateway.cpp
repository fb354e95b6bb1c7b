// The phone gateway as a phone meets it: a real server on 127.0.0.1, requests as raw bytes,
// the real task service behind it (with no Codex installed, so tasks end at once).
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/remote_gateway/remote_gateway.h"
#include "core/text.h"
#include "platform/net.h"
#include "support/gate.h"
#include "support/raw_http.h"
#include "support/task_watcher.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Lower-case hex SHA-256 of the text, used to build the expected key of a device in the device
// file.
std::string sha256_hex(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    // Two characters per digest byte plus one for the terminating NUL; each snprintf writes two
    // digits and a NUL that the next call overwrites, so the last NUL ends the string.
    char hex[2 * SHA256_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i)
        std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

std::string pair_body(const std::string& code, std::optional<std::string> name = std::nullopt) {
    // device_name is added only when given, so tests can see what a missing name turns into.
    json body{{"code", code}};
    if (name)
        body["device_name"] = *name;
    return body.dump();
}

class GatewayTest : public testing::Test {
  protected:
    GatewayTest() {
        fs::create_directories(project);
        settings.remote_host = "127.0.0.1";
        // Port 0 lets the system choose a free port; start() reports the one actually bound.
        settings.remote_port = 0;
        settings.workspace = project.string();
        // The project folder is both the default workspace and the only allow-listed folder, so
        // tasks sent without a workspace pass the allow-list check.
        settings.allowed_workspaces = {project.string()};
    }

    RemoteGateway& make_gateway(RemoteGateway::Options options = {}) {
        // The old gateway is destroyed before a new one is built, so at most one exists at a time.
        gateway.reset();
        // Replaces any on_pairing_code the caller passed and records every code the desktop would
        // be shown, under the same mutex the tests hold when reading it.
        options.on_pairing_code = [this](const std::string& code) {
            std::lock_guard lock(mutex);
            codes_shown.push_back(code);
        };
        gateway = std::make_unique<RemoteGateway>(service, settings, audit, log_callback(),
                                                  std::move(options));
        return *gateway;
    }

    // A started gateway's port.
    int start(RemoteGateway::Options options = {}) {
        make_gateway(std::move(options));
        return gateway->start().port;
    }

    LogCallback log_callback() {
        return [this](const std::string& level, const std::string& message,
                      const std::string& channel) {
            std::lock_guard lock(mutex);
            // Lines read "level channel message", e.g. "INFO remote 远程网关已启动：<port>".
            logs.push_back(level + " " + channel + " " + message);
        };
    }

    std::vector<std::string> log_lines() {
        // Returns a copy, so the caller reads it without holding the lock.
        std::lock_guard lock(mutex);
        return logs;
    }

    test::RawResponse call(int port, std::string_view method, std::string_view target,
                           const std::optional<std::string>& authorization = std::nullopt,
                           const std::optional<std::string>& body = std::nullopt) {
        // Each call sends its request bytes over a connection of its own.
        return test::raw_http(port, test::request_bytes(method, target, authorization, body));
    }

    std::string pair(int port, const std::string& name = "测试手机") {
        // Pairs with whatever code is current, since each successful pairing replaces it; gives ""
        // when no token comes back.
        const auto answer = call(port, "POST", "/api/v1/pair", std::nullopt,
                                 pair_body(gateway->state().pairing_code, name));
        EXPECT_EQ(answer.status, 200) << answer.body;
        return json::parse(answer.body).value("token", "");
    }

    test::TempDir dir;
    fs::path project = dir / "项目";
    // No Codex anywhere on the search path: submitted tasks end "失败" at once.
    test::ScopedEnv path{"PATH", (dir / "empty-bin").string()};
    AppSettings settings{default_settings_values(), dir / "config.json"};
    AuditStore audit{dir / "data" / "audit.db"};
    test::TaskWatcher watcher;
    // Declared after the PATH override, so the service is built with PATH already pointing at an
    // empty folder.
    CodexService service{"workspace-write", watcher.callback(), watcher.log_callback()};
    std::mutex mutex;
    std::vector<std::string> logs;
    std::vector<std::string> codes_shown;
    // Declared last, so the gateway is destroyed before the service, audit store and settings it
    // was given.
    std::unique_ptr<RemoteGateway> gateway;
};

struct RouteCase {
    const char* method;
    std::string target;
    // Valid sends "Bearer <token>"; the others send a lower-case scheme, an empty token, the token
    // with one extra character, or no header.
    enum Token { None, Valid, LowerCaseScheme, EmptyToken, Unknown } token;
    std::optional<std::string> body;
    int status;
    // json() for HEAD, whose answer has no body to compare.
    json expected;  // the whole answer body
};

TEST_F(GatewayTest, RouteTableAnswersEveryRouteWithItsStatusAndBody) {
    const int port = start();
    const std::string token = pair(port);
    // A desktop task is run to its final status first, so the task list and its progress are fixed
    // before the table is checked.
    const Task earlier = service.submit("desktop", "早先的任务", project.string());
    ASSERT_TRUE(is_final_status(watcher.wait_final(earlier.id).status));
    // Round-tripped through text so it compares as the same json the gateway sends.
    const json earlier_json = json::parse(service.get_task(earlier.id)->as_dict().dump());
    const json unauthorised{{"error", "设备未授权"}};
    const json no_endpoint{{"error", "接口不存在"}};
    const json no_task{{"error", "任务不存在"}};
    const json health{{"ok", true}, {"product", "QuenmoralAI"}, {"version", "0.2.0"}};

    // Per the table, only GET health and POST pair answer without a token; any other request
    // without one gets 401 before its route is looked up, and with a token an unknown route gets
    // 404. The task id is the last path segment, so /tasks/any/thing/<id> finds the task and GET
    // /tasks/stop is an unknown id. Bodies that are not a JSON object give 500 with a generic
    // text.
    const std::vector<RouteCase> cases = {
        {"GET", "/api/v1/health", RouteCase::None, {}, 200, health},
        {"GET", "/api/v1/health?from=phone", RouteCase::None, {}, 200, health},
        {"POST",
         "/api/v1/pair",
         RouteCase::None,
         pair_body("not-it"),
         403,
         {{"error", "配对码无效"}}},
        {"GET", "/api/v1/tasks", RouteCase::None, {}, 401, unauthorised},
        {"GET", "/api/v1/tasks", RouteCase::LowerCaseScheme, {}, 401, unauthorised},
        {"GET", "/api/v1/tasks", RouteCase::EmptyToken, {}, 401, unauthorised},
        {"GET", "/api/v1/tasks", RouteCase::Unknown, {}, 401, unauthorised},
        {"GET",
         "/api/v1/tasks",
         RouteCase::Valid,
         {},
         200,
         {{"tasks", json::array({earlier_json})}}},
        {"GET",
         "/api/v1/tasks?limit=1",
         RouteCase::Valid,
         {},
         200,
         {{"tasks", json::array({earlier_json})}}},
        {"GET", "/api/v1/tasks/" + earlier.id, RouteCase::Valid, {}, 200, earlier_json},
        {"GET", "/api/v1/tasks/any/thing/" + earlier.id, RouteCase::Valid, {}, 200, earlier_json},
        {"GET", "/api/v1/tasks/" + earlier.id, RouteCase::None, {}, 401, unauthorised},
        {"GET", "/api/v1/tasks/0000dead", RouteCase::Valid, {}, 404, no_task},
        // Progress: only a running task has steps (the running case is with the real CLI).
        {"GET",
         "/api/v1/tasks/" + earlier.id + "/progress",
         RouteCase::Valid,
         {},
         200,
         {{"steps", json::array()}, {"elapsed_seconds", 0}}},
        {"GET",
         "/api/v1/tasks/" + earlier.id + "/progress",
         RouteCase::None,
         {},
         401,
         unauthorised},
        {"GET", "/api/v1/tasks/0000dead/progress", RouteCase::Valid, {}, 404, no_task},
        {"GET", "/api/v1/tasks//progress", RouteCase::Valid, {}, 404, no_task},
        {"GET", "/api/v1/tasks/stop", RouteCase::Valid, {}, 404, no_task},
        {"GET", "/api/v1/whatever", RouteCase::None, {}, 401, unauthorised},
        {"GET", "/api/v1/whatever", RouteCase::Valid, {}, 404, no_endpoint},
        {"POST", "/api/v1/health", RouteCase::Valid, {}, 404, no_endpoint},
        {"GET", "/api/v1/pair", RouteCase::None, {}, 401, unauthorised},
        {"PUT", "/api/v1/tasks", RouteCase::Valid, "{}", 404, no_endpoint},
        {"DELETE", "/", RouteCase::None, {}, 401, unauthorised},
        {"HEAD", "/api/v1/health", RouteCase::Valid, {}, 404, json()},
        {"POST", "/api/v1/tasks", RouteCase::None, R"({"prompt":"hi"})", 401, unauthorised},
        {"POST",
         "/api/v1/tasks",
         RouteCase::Valid,
         R"({"prompt":"  \n "})",
         400,
         {{"error", "提示词不能为空"}}},
        // An empty prompt is refused before the folder is looked at.
        {"POST",
         "/api/v1/tasks",
         RouteCase::Valid,
         R"({"prompt":" ","workspace":"/elsewhere"})",
         400,
         {{"error", "提示词不能为空"}}},
        {"POST",
         "/api/v1/tasks",
         RouteCase::Valid,
         R"({"prompt":"hi","workspace":"/elsewhere"})",
         403,
         {{"error", "项目目录不在安全白名单中"}}},
        {"POST",
         "/api/v1/tasks",
         RouteCase::Valid,
         R"({"prompt":"rm -rf build"})",
         403,
         {{"error", "检测到高风险操作“rm -rf”，请在桌面端人工执行"}}},
        {"POST", "/api/v1/tasks/stop", RouteCase::Valid, "{}", 200, {{"stopped", false}}},
        {"POST", "/api/v1/tasks/stop", RouteCase::None, "{}", 401, unauthorised},
        {"POST", "/api/v1/session/reset", RouteCase::Valid, {}, 200, {{"ok", true}}},
        {"POST", "/api/v1/session/reset", RouteCase::Unknown, {}, 401, unauthorised},
        {"POST", "/api/v1/pair", RouteCase::None, "{not json", 500, {{"error", "服务器内部错误"}}},
        {"POST", "/api/v1/pair", RouteCase::None, "[1, 2]", 500, {{"error", "服务器内部错误"}}},
        {"POST",
         "/api/v1/tasks",
         RouteCase::Valid,
         "\"prompt\"",
         500,
         {{"error", "服务器内部错误"}}},
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        std::optional<std::string> authorization;
        // Only "Bearer" with a capital B followed by the exact token authorises; the three other
        // header forms all get 401.
        switch (c.token) {
            case RouteCase::Valid:
                authorization = "Bearer " + token;
                break;
            case RouteCase::LowerCaseScheme:
                authorization = "bearer " + token;
                break;
            case RouteCase::EmptyToken:
                authorization = "Bearer ";
                break;
            case RouteCase::Unknown:
                authorization = "Bearer " + token + "x";
                break;
            case RouteCase::None:
                break;
        }
        const test::RawResponse answer = call(port, c.method, c.target, authorization, c.body);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        // Every answer closes its connection, whatever the route.
        EXPECT_TRUE(answer.closed) << "one request per connection";
        EXPECT_EQ(answer.header("connection"), "close");
        // HEAD gets a 404 with an empty body, so only the emptiness is checked.
        if (std::string(c.method) == "HEAD") {
            EXPECT_TRUE(answer.body.empty());
            continue;
        }
        EXPECT_EQ(answer.header("content-type"), "application/json; charset=utf-8");
        // Content-Length must match the bytes actually received.
        EXPECT_EQ(answer.header("content-length"), std::to_string(answer.body.size()));
        // Parsing without exceptions yields a discarded value for a body that is not JSON, so it
        // fails as a mismatch instead of throwing.
        EXPECT_EQ(json::parse(answer.body, nullptr, false), c.expected) << answer.body;
    }
}

TEST_F(GatewayTest, PageIsServedAsHtmlWithItsByteLength) {
    const int port = start();
    // Browsers ask for compressed answers and byte ranges; the page still comes whole.
    const auto answer = test::raw_http(port,
                                       "GET / HTTP/1.1\r\nHost: x\r\nAccept-Encoding: gzip, br\r\n"
                                       "Range: bytes=0-10\r\n\r\n");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("content-type"), "text/html; charset=utf-8");
    // Neither gzip nor br is applied and the Range is ignored: the answer is 200 with the whole
    // page.
    EXPECT_EQ(answer.headers.count("content-encoding"), 0u);
    EXPECT_EQ(answer.header("content-length"), std::to_string(answer.body.size()));
    EXPECT_EQ(answer.body, phone_page());
}

TEST_F(GatewayTest, SubmittedTaskRunsAsRemoteInTheCheckedFolder) {
    const int port = start();
    const std::string token = pair(port);
    fs::create_directories(project / "app");
    // The folder is sent as "app/../app" and the prompt with spaces around it; the answer shows
    // both normalised.
    const auto answer = call(
        port, "POST", "/api/v1/tasks", "Bearer " + token,
        json{{"prompt", "  修复测试  "}, {"workspace", (project / "app" / ".." / "app").string()}}
            .dump());
    // A submitted task is answered with 202, not 200.
    ASSERT_EQ(answer.status, 202) << answer.body;
    const json task = json::parse(answer.body);
    EXPECT_EQ(task["status"], "等待中");
    EXPECT_EQ(task["channel"], "remote");
    EXPECT_EQ(task["prompt"], "修复测试");
    EXPECT_EQ(task["workspace"], (project / "app").string());
    std::vector<std::string> keys;
    for (const auto& [key, value] : task.items())
        keys.push_back(key);
    // The task answer carries exactly ten keys.
    EXPECT_EQ(keys.size(), 10u);
    // The task is registered with the same service the desktop uses.
    EXPECT_TRUE(service.get_task(task["id"]).has_value());

    // Without a folder the setting's project is used.
    const auto plain =
        call(port, "POST", "/api/v1/tasks", "Bearer " + token, R"({"prompt":"看看"})");
    ASSERT_EQ(plain.status, 202);
    EXPECT_EQ(json::parse(plain.body)["workspace"], project.string());
}

TEST_F(GatewayTest, PairingPaysOnceAndStoresOnlyTheDigest) {
    const int port = start();
    const std::string code = gateway->state().pairing_code;
    // The code is six decimal digits, so "12345x" and "000000x" below can never match.
    ASSERT_EQ(code.size(), 6u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);

    const auto wrong = call(port, "POST", "/api/v1/pair", std::nullopt, pair_body("12345x"));
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(gateway->state().pairing_code, code) << "a wrong code keeps the code";

    const auto right =
        call(port, "POST", "/api/v1/pair", std::nullopt, pair_body(code, "我的手机"));
    ASSERT_EQ(right.status, 200) << right.body;
    const json answer = json::parse(right.body);
    const std::string token = answer["token"];
    EXPECT_EQ(answer["device_name"], "我的手机");
    // 43 characters of the URL-safe base64 alphabet, the unpadded length for 32 bytes.
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(
        token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    // A successful pairing draws a new code, so the used one is refused afterwards.
    EXPECT_NE(gateway->state().pairing_code, code) << "each code pairs one phone";
    EXPECT_EQ(call(port, "POST", "/api/v1/pair", std::nullopt, pair_body(code)).status, 403);

    const std::string file = test::read_text(gateway->device_file());
    // The file keys each device by the SHA-256 of its token, not the token itself; the exact text
    // also pins two-space indentation and no trailing newline.
    const std::string expected_file =
        "{\n  \"" + sha256_hex(token) + "\": {\n    \"device_name\": \"我的手机\"\n  }\n}";
    EXPECT_EQ(file, expected_file);
    EXPECT_EQ(file.find(token), std::string::npos);
    EXPECT_EQ(gateway->device_file(), dir / "data" / "devices.json");

    // recent() lists the newest event first, so the pairing is at the front.
    const auto rows = audit.recent();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().category, "pair");
    EXPECT_EQ(rows.front().level, "INFO");
    EXPECT_EQ(rows.front().channel, "remote");
    EXPECT_EQ(rows.front().message, "设备已配对：我的手机");
    // The returned token authorises task calls straight away.
    EXPECT_EQ(call(port, "GET", "/api/v1/tasks", "Bearer " + token).status, 200);
}

TEST_F(GatewayTest, DeviceNameDefaultsAndIsCutToEightyCharacters) {
    const int port = start();
    // 30 ASCII letters plus 70 copies of a three-byte character give 100 code points; the cut
    // keeps 30 letters and 50 of those characters, counting code points, not bytes.
    const std::string long_name =
        std::string(30, 'a') + text::replace_all(std::string(70, 'x'), "x", "机");
    struct NameCase {
        std::optional<json> sent;
        std::string stored;
    };
    // A missing name and a JSON null both become "iPhone".
    const std::vector<NameCase> cases = {
        {std::nullopt, "iPhone"},
        {json(nullptr), "iPhone"},
        {json(long_name), text::first_code_points(long_name, 80)},
        {json("Pixel 9"), "Pixel 9"},
    };
    for (const NameCase& c : cases) {
        // The code is read afresh on each round because every pairing replaces it.
        json body{{"code", gateway->state().pairing_code}};
        if (c.sent)
            body["device_name"] = *c.sent;
        const auto answer = call(port, "POST", "/api/v1/pair", std::nullopt, body.dump());
        ASSERT_EQ(answer.status, 200);
        EXPECT_EQ(json::parse(answer.body)["device_name"], c.stored);
        EXPECT_EQ(audit.recent().front().message, "设备已配对：" + c.stored);
    }
    // Every pairing rewrites the whole file, oldest first.
    const auto stored = nlohmann::ordered_json::parse(test::read_text(gateway->device_file()));
    ASSERT_EQ(stored.size(), cases.size());
    EXPECT_EQ(stored.front()["device_name"], cases.front().stored);
    EXPECT_EQ(stored.back()["device_name"], cases.back().stored);
}

TEST_F(GatewayTest, FiveWrongCodesRetireTheCodeAndPausePairing) {
    // A 400 ms pause keeps the wait for the lockout short.
    const int port = start({.pairing_lockout = 400ms});
    const std::string first = gateway->state().pairing_code;
    const auto attempt = [&](const std::string& code) {
        return call(port, "POST", "/api/v1/pair", std::nullopt, pair_body(code)).status;
    };
    // A right code in between starts the count again.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(attempt("000000x"), 403);
    // A right code after four wrong ones pairs and starts the count of wrong attempts again.
    EXPECT_EQ(attempt(first), 200);
    const std::string second = gateway->state().pairing_code;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(attempt("000000x"), 403);
    // Four wrong attempts against the second code leave it in place.
    EXPECT_EQ(gateway->state().pairing_code, second);

    const auto locked = call(port, "POST", "/api/v1/pair", std::nullopt, pair_body("000000x"));
    // The fifth wrong attempt in a row gets 429 and retires the code being guessed.
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(json::parse(locked.body), json({{"error", "尝试次数过多，请稍后再试"}}));
    const std::string third = gateway->state().pairing_code;
    EXPECT_NE(third, second) << "the guessed-at code is retired";
    {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(codes_shown.empty());
        EXPECT_EQ(codes_shown.back(), third) << "the desktop is told the new code";
    }
    EXPECT_EQ(attempt(third), 429) << "even the right code waits";
    EXPECT_EQ(gateway->state().pairing_code, third);

    // After the pause the new code pairs.
    int status = 429;
    // Polls every 20 ms for up to 10 s until the pause ends; the first answer after it must be
    // 200.
    test::poll_until(
        [&] {
            status = attempt(third);
            return status != 429;
        },
        10s, 20ms);
    EXPECT_EQ(status, 200);
    // The retired second code stays refused.
    EXPECT_EQ(attempt(second), 403);
}

TEST_F(GatewayTest, TokensSurviveRestartsAndAreLostWithTheDeviceFile) {
    int port = start();
    const std::string token = pair(port);
    // Stopping and starting the same gateway keeps paired tokens; the port may differ because port
    // 0 is asked for again.
    gateway->stop();
    port = gateway->start().port;
    EXPECT_EQ(call(port, "GET", "/api/v1/tasks", "Bearer " + token).status, 200);

    // The program starts again: a new gateway reads the file.
    port = start();
    EXPECT_EQ(call(port, "GET", "/api/v1/tasks", "Bearer " + token).status, 200);

    gateway.reset();
    // With the gateway gone, deleting the device file forgets every token; the next gateway
    // refuses the old one and a fresh pairing works.
    fs::remove(dir / "data" / "devices.json");
    port = start();
    EXPECT_EQ(call(port, "GET", "/api/v1/tasks", "Bearer " + token).status, 401);
    const std::string again = pair(port);
    EXPECT_EQ(call(port, "GET", "/api/v1/tasks", "Bearer " + again).status, 200);
}

TEST_F(GatewayTest, MalformedDeviceFileIsIgnoredAndRewrittenAtTheNextPairing) {
    // Each round writes the file while no gateway is running, starts one over it, and checks that
    // the first pairing leaves only the new device in the file.
    for (const std::string content : {"{not json", "[\"a\"]", ""}) {
        SCOPED_TRACE(content);
        gateway.reset();
        test::write_text(dir / "data" / "devices.json", content);
        const int port = start();
        const std::string token = pair(port);
        const json stored = json::parse(test::read_text(dir / "data" / "devices.json"));
        EXPECT_EQ(stored, json({{sha256_hex(token), {{"device_name", "测试手机"}}}}));
    }
}

TEST_F(GatewayTest, BodyRules) {
    const int port = start();
    const std::string code = gateway->state().pairing_code;
    // No Content-Length and no body: an empty object, so no code.
    auto answer = test::raw_http(port, "POST /api/v1/pair HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(answer.status, 403);

    // A Content-Length that is not a number gives 500.
    answer = test::raw_http(port, "POST /api/v1/pair HTTP/1.1\r\nContent-Length: ten\r\n\r\n");
    EXPECT_EQ(answer.status, 500);

    // Over 1 MiB announced: refused without waiting for a byte of it.
    const std::string big =
        "POST /api/v1/pair HTTP/1.1\r\nContent-Length: " + std::to_string(MAX_BODY_BYTES + 1) +
        "\r\n\r\n";
    answer = test::raw_http(port, big);
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(json::parse(answer.body), json({{"error", "请求内容过大"}}));
    // A length far past the 64-bit range is also 413, not a parse failure.
    answer = test::raw_http(
        port, "POST /api/v1/pair HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n");
    EXPECT_EQ(answer.status, 413);

    // Exactly 1 MiB is read, and then it is simply not JSON.
    const std::string full =
        "POST /api/v1/pair HTTP/1.1\r\nContent-Length: " + std::to_string(MAX_BODY_BYTES) +
        "\r\n\r\n" + std::string(MAX_BODY_BYTES, ' ') + "x";
    // The final "x" lies past the announced length and is never read, so the body is all spaces
    // and fails as JSON with 500.
    answer = test::raw_http(port, full);
    EXPECT_EQ(answer.status, 500);

    // Exactly the announced bytes are the body, whatever follows.
    const std::string body = pair_body(code);
    // The trailing garbage is not read, so pairing succeeds.
    answer = test::raw_http(port, "POST /api/v1/pair HTTP/1.1\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body + "garbage");
    EXPECT_EQ(answer.status, 200) << answer.body;
}

TEST_F(GatewayTest, FailuresAreLoggedWithoutCodesOrTokens) {
    const int port = start();
    const std::string token = pair(port);
    // Read after pairing, so this is the current, still-valid code.
    const std::string code = gateway->state().pairing_code;
    // A body cut in the middle of the code: the parser's own message would quote it.
    EXPECT_EQ(call(port, "POST", "/api/v1/pair", std::nullopt, "{\"code\":\"" + code).status, 500);
    // An unquoted token in the prompt makes the body invalid JSON, a second 500.
    EXPECT_EQ(
        call(port, "POST", "/api/v1/tasks", "Bearer " + token, "{\"prompt\": " + token).status,
        500);
    // The token with the code appended is just an unknown token, so 401.
    EXPECT_EQ(call(port, "GET", "/api/v1/tasks", "Bearer " + token + code).status, 401);
    // Stopping first lets every handler finish logging before the lines are read.
    gateway->stop();

    const std::vector<std::string> lines = log_lines();
    int failures = 0;
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(code), std::string::npos) << line;
        EXPECT_EQ(line.find(token), std::string::npos) << line;
        failures += line.starts_with("ERROR remote 远程接口异常：");
    }
    // Only the two 500s are logged as errors; the 401 is not.
    EXPECT_EQ(failures, 2);
    // The audit store must hold neither the token nor the code.
    for (const AuditEvent& row : audit.recent()) {
        EXPECT_EQ(row.message.find(token), std::string::npos);
        EXPECT_EQ(row.message.find(code), std::string::npos);
    }
}

TEST_F(GatewayTest, AnyBytesGetAnAnswerFromTheList) {
    const int port = start();
    // An unknown method, a 10000-character path, a 200 KiB header, a broken Range, a line that is
    // not a request and a bare GET all get 401 with the JSON body, not a parse error.
    const std::vector<std::string> requests = {
        "FOO / HTTP/1.1\r\n\r\n",
        "GET /" + std::string(10000, 'a') + " HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nX-Long: " + std::string(200 * 1024, 'b') + "\r\n\r\n",
        "GET /api/v1/health HTTP/1.1\r\nRange: bytes=oops\r\n\r\n",
        "garbage\r\n\r\n",
        "GET\r\n\r\n",
    };
    for (const std::string& request : requests) {
        SCOPED_TRACE(request.substr(0, 40));
        const auto answer = test::raw_http(port, request);
        EXPECT_EQ(answer.status, 401);
        EXPECT_EQ(json::parse(answer.body, nullptr, false), json({{"error", "设备未授权"}}));
    }
    // The server still serves after all of them.
    EXPECT_EQ(call(port, "GET", "/api/v1/health").status, 200);
}

TEST_F(GatewayTest, ShortBodyTimesOutAndFreesItsThread) {
    // One worker and a 300 ms read time-out.
    const int port = start({.read_timeout = 300ms, .workers = 1, .max_connections = 4});
    test::ClientSocket stalled(port);
    // Announces 40 bytes but sends only 4, then waits.
    ASSERT_TRUE(stalled.send("POST /api/v1/pair HTTP/1.1\r\nContent-Length: 40\r\n\r\n{\"co"));
    const auto answer = stalled.read_answer(10s);
    // When the time-out ends the read, the answer is 500 and the connection is closed.
    EXPECT_EQ(answer.status, 500);
    EXPECT_TRUE(answer.closed);
    // The one worker is free again.
    EXPECT_EQ(call(port, "GET", "/api/v1/health").status, 200);
    // The logged failure names the incomplete body.
    EXPECT_EQ(log_lines().back(), "ERROR remote 远程接口异常：请求内容不完整");
}

TEST_F(GatewayTest, IdleSocketsNeitherStarveThePoolNorPileUp) {
    // Three workers, at most five open connections, and a read time-out long enough that no idle
    // socket times out during the test.
    const int port = start({.read_timeout = 60s, .workers = 3, .max_connections = 5});
    std::vector<std::unique_ptr<test::ClientSocket>> idle;
    for (int i = 0; i < 2; ++i)
        idle.push_back(std::make_unique<test::ClientSocket>(port));
    // Two idle sockets hold two workers; the third still serves.
    EXPECT_EQ(call(port, "GET", "/api/v1/health").status, 200);
    // The server may notice that call's connection close a little later; until it does, that
    // connection still counts.
    ASSERT_TRUE(test::poll_until([&] { return gateway->open_connections() == 2; }, 10s));

    for (int i = 0; i < 3; ++i)
        idle.push_back(std::make_unique<test::ClientSocket>(port));
    // Polled until the server counts all five connections, the limit set above.
    ASSERT_TRUE(test::poll_until([&] { return gateway->open_connections() == 5; }, 10s));
    // Three served and two waiting: the next one is turned away at once.
    const auto busy = call(port, "GET", "/api/v1/health");
    // Past the limit, the connection is answered with 503 at once rather than queued.
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(json::parse(busy.body), json({{"error", "服务器繁忙，请稍后再试"}}));

    // Stopping ends the idle connections instead of waiting out their time-out.
    auto stopped = std::async(std::launch::async, [&] { gateway->stop(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    for (auto& socket : idle)
        EXPECT_TRUE(socket->read_answer(10s).closed);
}

TEST_F(GatewayTest, LifecycleBindsTheChosenPortAndLogs) {
    RemoteGateway& g = make_gateway();
    // Before start the state is the default GatewayState.
    EXPECT_EQ(g.state(), GatewayState{});
    const GatewayState started = g.start();
    EXPECT_TRUE(started.running);
    EXPECT_EQ(started.host, "127.0.0.1");
    EXPECT_GT(started.port, 0);
    EXPECT_EQ(started.pairing_code.size(), 6u);
    // Starting a running gateway returns the same state.
    EXPECT_EQ(g.start(), started) << "a second start changes nothing";
    EXPECT_EQ(call(started.port, "GET", "/api/v1/health").status, 200);

    g.stop();
    const GatewayState stopped = g.state();
    EXPECT_FALSE(stopped.running);
    // Stopping keeps the code that was shown.
    EXPECT_EQ(stopped.pairing_code, started.pairing_code);
    // Status 0 means no answer: nothing listens on the port after stop.
    EXPECT_EQ(test::raw_http(started.port, "GET / HTTP/1.1\r\n\r\n").status, 0);
    g.stop();
    // A second stop logs again, so there are two stop lines.
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "INFO remote 远程网关已启动：" + std::to_string(started.port),
                               "INFO remote 远程网关已停止", "INFO remote 远程网关已停止"}));

    // A fixed port, bound again right after a stop.
    settings.remote_port = test::port_outside_outgoing_range();
    EXPECT_EQ(g.start().port, settings.remote_port);
    EXPECT_EQ(call(settings.remote_port, "GET", "/api/v1/health").status, 200);
    g.stop();
    // The same port can be bound again straight after a stop.
    EXPECT_EQ(g.start().port, settings.remote_port);
    // The code compared is the first start's; two starts later it has changed.
    EXPECT_NE(g.state().pairing_code, started.pairing_code) << "every start draws a code";
}

TEST_F(GatewayTest, PortInUseIsReportedAndLeavesTheGatewayStopped) {
    const int taken = start();
    // The second gateway is given the port the first one holds.
    settings.remote_port = taken;
    RemoteGateway second(service, settings, audit, log_callback());
    // The bind failure surfaces as runtime_error and the gateway stays stopped.
    EXPECT_THROW(second.start(), std::runtime_error);
    EXPECT_FALSE(second.state().running);
    // The first one still has the port to itself.
    EXPECT_EQ(call(taken, "GET", "/api/v1/health").status, 200);
}

TEST(LocalAddress, IsAnAddressOfThisMachine) {
    // Asking for the address used toward loopback gives loopback; a broadcast target and an
    // unparsable one give nullopt.
    EXPECT_EQ(platform::outgoing_ipv4_address("127.0.0.1", 9), "127.0.0.1");
    EXPECT_EQ(platform::outgoing_ipv4_address("255.255.255.255", 80), std::nullopt);
    EXPECT_EQ(platform::outgoing_ipv4_address("not an address", 80), std::nullopt);

    // Collects every IPv4 address of this machine's interfaces, plus loopback.
    std::set<std::string> own = {"127.0.0.1"};
    ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // ifa_addr can be null for some entries, so it is checked before its family is read.
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN];
            ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr, text,
                        sizeof text);
            own.insert(text);
        }
    }
    ::freeifaddrs(list);
    // local_ip() must return one of the collected addresses.
    EXPECT_TRUE(own.contains(local_ip())) << local_ip();
}

}  // namespace
}  // namespace qm
