// Any bytes as one request through the phone gateway's HTTP parsing and dispatch, with the real
// task service behind it: never a crash, and always one of the gateway's own answers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/remote_gateway/remote_gateway.h"
#include "core/text.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Seeds write the paired phone's token as this mark, so the fuzzer reaches the token routes.
constexpr std::string_view TOKEN_MARK = "@TOKEN@";

[[noreturn]] void fail(const std::string& why, const std::string& answer) {
    std::fprintf(stderr, "bad answer (%s):\n%s\n", why.c_str(), answer.substr(0, 2000).c_str());
    std::abort();
}

struct Harness {
    fs::path root;
    std::unique_ptr<qm::AppSettings> settings;
    std::unique_ptr<qm::AuditStore> audit;
    std::unique_ptr<qm::CodexService> service;
    std::unique_ptr<qm::RemoteGateway> gateway;
    std::string token;

    Harness() {
        char pattern[] = "/tmp/qm-fuzz-gateway-XXXXXX";
        root = ::mkdtemp(pattern);
        // Nothing of the real home is touched, and no Codex is found: tasks end at once.
        for (const char* name :
             {"HOME", "APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "CODEX_HOME"})
            ::setenv(name, (root / "home").c_str(), 1);
        ::setenv("PATH", (root / "empty-bin").c_str(), 1);
        fs::create_directories(root / "project");
        settings =
            std::make_unique<qm::AppSettings>(qm::default_settings_values(), root / "config.json");
        settings->workspace = (root / "project").string();
        settings->allowed_workspaces = {settings->workspace};
        audit = std::make_unique<qm::AuditStore>(root / "data" / "audit.db");
        service = std::make_unique<qm::CodexService>("workspace-write", nullptr, nullptr);
        gateway = std::make_unique<qm::RemoteGateway>(*service, *settings, *audit, nullptr);
        const std::string body = json{{"code", gateway->create_pairing_code()}}.dump();
        const std::string answer = gateway->_answer_bytes(
            "POST /api/v1/pair HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body);
        token = json::parse(answer.substr(answer.find("\r\n\r\n") + 4))["token"];
    }
};

void check(const std::string& request, std::string answer) {
    // A client that announced its body with Expect first hears it may go on.
    constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    if (answer.starts_with(go_on))
        answer.erase(0, go_on.size());
    if (request.empty()) {
        if (!answer.empty())
            fail("an answer to nothing", answer);
        return;
    }
    const std::size_t head_end = answer.find("\r\n\r\n");
    if (!answer.starts_with("HTTP/1.1 ") || head_end == std::string::npos)
        fail("no status line", answer);
    const int status = std::atoi(answer.substr(9, 3).c_str());
    const std::string head = answer.substr(0, head_end + 2);
    const std::string body = answer.substr(head_end + 4);
    if (head.find("\r\nConnection: close\r\n") == std::string::npos)
        fail("connection kept open", answer);
    if (body.empty())
        return;  // HEAD: the head alone
    if (head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n") ==
        std::string::npos)
        fail("length does not match the body", answer);
    if (head.find("text/html; charset=utf-8") != std::string::npos) {
        if (status != 200 || body != qm::phone_page())
            fail("page", answer);
        return;
    }
    if (head.find("\r\nContent-Type: application/json; charset=utf-8\r\n") == std::string::npos)
        fail("content type", answer);
    const json document = json::parse(body, nullptr, false);
    if (!document.is_object())
        fail("body is not a JSON object", answer);
    if (status == 200 || status == 202)
        return;
    if (document.size() != 1 || !document.contains("error") || !document["error"].is_string())
        fail("refusal without its error text", answer);
    const std::string error = document["error"];
    static const std::set<std::pair<int, std::string>> refusals = {
        {400, "提示词不能为空"}, {401, "设备未授权"},
        {403, "配对码无效"},     {403, "项目目录不在安全白名单中"},
        {404, "任务不存在"},     {404, "接口不存在"},
        {413, "请求内容过大"},   {429, "尝试次数过多，请稍后再试"},
        {500, "服务器内部错误"},
    };
    if (refusals.contains({status, error}))
        return;
    if (status == 403 && error.starts_with("检测到高风险操作“"))
        return;
    fail("not one of the gateway's answers", answer);
}

// Lives until the process ends; made before any input so its set-up is not taken for a leak.
Harness* harness = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    harness = new Harness();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string request = qm::text::replace_all(
        std::string_view(reinterpret_cast<const char*>(data), size), TOKEN_MARK, harness->token);
    check(request, harness->gateway->_answer_bytes(request));
    return 0;
}
