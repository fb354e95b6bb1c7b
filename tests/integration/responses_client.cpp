// The Responses client against a real HTTP server on 127.0.0.1: the request on the wire, the
// reply shapes it reads, and every failure row with its exact sentence.
#include "core/responses_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "support/fake_responses_server.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
using qm::ResponsesClient;
using qm::ResponsesError;
using qm::test::FakeReply;
using qm::test::FakeResponsesServer;

constexpr const char* KEY = "sk-test-0123456789";

// Builds a reply with the JSON content type. Status defaults to 200, so success rows pass only a
// body; json_reply("", 500) gives the empty 500 reply used by the empty_error_body row.
FakeReply json_reply(std::string body, int status = 200) {
    FakeReply reply;
    reply.status = status;
    reply.raw_body = std::move(body);
    reply.content_type = "application/json";
    return reply;
}

// The error sentence of one call, or "" when it succeeded.
std::string failure_of(const ResponsesClient& client, const std::string& model = "gpt-5") {
    // Only ResponsesError is caught. Any other exception, such as std::invalid_argument for an
    // empty model, reaches the calling test, which is what MissingModelSendsNothing relies on.
    try {
        client.complete("hi", model);
    } catch (const ResponsesError& error) {
        return error.what();
    }
    // Reaching here means complete returned normally. The empty result marks success, which works
    // because no failure sentence in the rows is empty.
    return "";
}

// The configured address ends in "/responses/", yet the server must see exactly "/v1/responses".
// The answer comes back with its surrounding spaces trimmed, and total_tokens is read from usage.
TEST(ResponsesClientHttp, SendsTheDocumentedRequestWithChineseUnescaped) {
    FakeResponsesServer server;
    server.set_default_reply(json_reply(
        R"({"output_text":"  连接成功  ","usage":{"total_tokens":15,"input_tokens":10,"output_tokens":5}})"));
    ResponsesClient client(server.base_url() + "/responses/", KEY);
    const auto result = client.complete("只回复四个字：连接成功", "gpt-5", 32);
    EXPECT_EQ(result.text, "连接成功");
    EXPECT_EQ(result.total_tokens, 15);

    const auto requests = server.response_requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.path, "/v1/responses");
    EXPECT_EQ(request.headers.at("authorization"), std::string("Bearer ") + KEY);
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    EXPECT_EQ(request.headers.at("accept"), "application/json");
    // The body is compared byte for byte, so member order (model, input, max_output_tokens) and
    // the absence of extra spaces are part of the contract.
    EXPECT_EQ(request.body,
              R"({"model":"gpt-5","input":"只回复四个字：连接成功","max_output_tokens":32})");
    EXPECT_EQ(request.body.find("\\u"), std::string::npos);
}

// Each pair is the limit given and the limit expected on the wire. Values below 16 (5, -3) become
// 16, values above 4000 (10000) become 4000, and values inside the range pass unchanged.
TEST(ResponsesClientHttp, OutputLimitIsClampedTo16Through4000) {
    FakeResponsesServer server;
    server.set_default_reply(json_reply(R"({"output_text":"ok"})"));
    ResponsesClient client(server.base_url(), KEY);
    const std::vector<std::pair<int, int>> limits{
        {5, 16}, {16, 16}, {17, 17}, {3999, 3999}, {4000, 4000}, {10000, 4000}, {-3, 16}};
    for (const auto& [given, sent] : limits) {
        client.complete("x", "m", given);
    }
    // With no limit argument the client sends 600, a value inside the clamp range.
    client.complete("x", "m");  // the default
    const auto requests = server.response_requests();
    // The server keeps one request per call in call order, so requests[i] belongs to limits[i] and
    // the last request to the default call.
    ASSERT_EQ(requests.size(), limits.size() + 1);
    for (std::size_t i = 0; i < limits.size(); ++i) {
        EXPECT_EQ(requests[i].json()["max_output_tokens"], limits[i].second)
            << "given " << limits[i].first;
    }
    EXPECT_EQ(requests.back().json()["max_output_tokens"], 600);
}

// One reply body with the expected outcome. tokens defaults to 0, so rows without usage can leave
// it out.
struct ReplyShape {
    const char* name;
    std::string body;
    std::string text;  // expected answer, "" when the reply has none
    long long tokens = 0;
};

class ResponsesClientReplies : public ::testing::TestWithParam<ReplyShape> {};

TEST_P(ResponsesClientReplies, TextAndTokensAreRead) {
    FakeResponsesServer server;
    server.set_default_reply(json_reply(GetParam().body));
    ResponsesClient client(server.base_url(), KEY);
    // An empty expected text selects the failure branch: the reply reached the client but held no
    // usable text.
    if (GetParam().text.empty()) {
        EXPECT_EQ(failure_of(client), "API 已连接，但没有返回可用文字");
        return;
    }
    const auto result = client.complete("hi", "m");
    EXPECT_EQ(result.text, GetParam().text);
    EXPECT_EQ(result.total_tokens, GetParam().tokens);
}

// Text comes from output_text when it is non-blank. Otherwise the client falls back to the output
// array, skipping non-object items, non-list content, non-string text and whitespace-only pieces,
// and joins what is left with one newline. For tokens, a non-zero total_tokens wins (30);
// otherwise the client adds input and output (7 + 5 = 12, or 7 alone); with no usage the count is
// 0.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ResponsesClientReplies,
    ::testing::Values(
        ReplyShape{"output_text_trimmed", R"({"output_text":"\n 你好 \t"})", "你好"},
        ReplyShape{"blank_output_text_second_content_element",
                   R"({"output_text":"  ","output":[{"content":[{"type":"reasoning"},)"
                   R"({"type":"output_text","text":"第二个元素"}]}]})",
                   "第二个元素"},
        ReplyShape{"two_texts_joined_with_one_newline",
                   R"({"output":[{"content":[{"text":"第一段"},{"text":"   "}]},)"
                   R"("not an item",{"content":"no list"},{"role":"x"},)"
                   R"({"content":[7,{"text":42},{"text":"第二段"}]}]})",
                   "第一段\n第二段"},
        ReplyShape{
            "usage_total_zero_falls_back_to_parts",
            R"({"output_text":"ok","usage":{"total_tokens":0,"input_tokens":7,"output_tokens":5}})",
            "ok", 12},
        ReplyShape{"usage_without_total", R"({"output_text":"ok","usage":{"input_tokens":7}})",
                   "ok", 7},
        ReplyShape{"usage_total_wins",
                   R"({"output_text":"ok","usage":{"total_tokens":30,"input_tokens":7}})", "ok",
                   30},
        ReplyShape{"no_usage", R"({"output_text":"ok"})", "ok", 0},
        ReplyShape{"nothing_usable", R"({"output_text":"","output":[{"content":[{"text":" "}]}]})",
                   ""},
        ReplyShape{"empty_object", "{}", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// One server reply and the exact error sentence it must produce.
struct FailureRow {
    const char* name;
    FakeReply reply;
    std::string message;
};

class ResponsesClientFailures : public ::testing::TestWithParam<FailureRow> {};

TEST_P(ResponsesClientFailures, ReportTheExactSentence) {
    FakeResponsesServer server;
    server.set_default_reply(GetParam().reply);
    ResponsesClient client(server.base_url(), KEY);
    // 400ms is far shorter than the 5s stalls below, so stalled rows fail within the test instead
    // of waiting them out.
    client.set_timeout(400ms);
    const std::string message = failure_of(client);
    EXPECT_EQ(message, GetParam().message);
    // No error sentence may contain the API key, even when the server echoes it back.
    EXPECT_EQ(message.find(KEY), std::string::npos);
    // Exactly one request reached the server, so a failure is never retried.
    EXPECT_EQ(server.response_requests().size(), 1u) << "no retry";
}

// Builds a reply that pauses before its headers (delay) or inside its body (body_delay). A 5s
// pause before headers gives the connection sentence; a 5s pause in the body of a 200 gives the
// unrecognised-content sentence.
FakeReply stalled(std::chrono::milliseconds before_headers, std::chrono::milliseconds in_body) {
    FakeReply reply = json_reply(R"({"output_text":"too late"})");
    reply.delay = before_headers;
    reply.body_delay = in_body;
    return reply;
}

// An error reply whose body stops coming after its first byte.
FakeReply stalled_error(int status) {
    // The 401 status arrives at once but the body never completes within the client timeout, so
    // the message must come from the status alone.
    FakeReply reply = json_reply(R"({"error":{"message":"never arrives"}})", status);
    reply.body_delay = 5s;
    return reply;
}

// A body that is not JSON at all, so the error detail can only come from the 502 status's reason
// phrase.
FakeReply html_502() {
    FakeReply reply;
    reply.status = 502;
    reply.raw_body = "<html><body><h1>502 Bad Gateway</h1></body></html>";
    reply.content_type = "text/html";
    return reply;
}

// The detail is taken from error.message, else error as a string, else a top-level message, else
// the status's reason phrase. An echoed key is replaced by ***, and a 307 is reported rather than
// followed. A 200 whose body is not JSON, is not an object, or is not valid UTF-8 gives the
// unrecognised-content sentence.
INSTANTIATE_TEST_SUITE_P(
    Rows, ResponsesClientFailures,
    ::testing::Values(
        FailureRow{"unauthorized_with_error_message",
                   json_reply(R"({"error":{"message":"Invalid API key","type":"auth"}})", 401),
                   "API 连接失败：Invalid API key"},
        FailureRow{"error_object_without_message", json_reply(R"({"error":{"message":""}})", 401),
                   "API 连接失败：Unauthorized"},
        FailureRow{"error_as_text", json_reply(R"({"error":"model not found"})", 404),
                   "API 连接失败：model not found"},
        FailureRow{"message_member", json_reply(R"({"message":"slow down"})", 429),
                   "API 连接失败：slow down"},
        FailureRow{"html_bad_gateway", html_502(), "API 连接失败：Bad Gateway"},
        FailureRow{"empty_error_body", json_reply("", 500), "API 连接失败：Internal Server Error"},
        FailureRow{
            "echoed_key_is_hidden",
            json_reply(std::string(R"({"error":{"message":"bad key )") + KEY + R"("}})", 401),
            "API 连接失败：bad key ***"},
        FailureRow{"redirect_is_not_followed", json_reply("", 307),
                   "API 连接失败：Temporary Redirect"},
        FailureRow{"body_not_json", json_reply("<html>hello</html>"), "API 返回内容无法识别"},
        FailureRow{"body_is_an_array", json_reply(R"(["output_text"])"), "API 返回内容无法识别"},
        FailureRow{"body_not_utf8", json_reply("{\"output_text\":\"\xff\xfe\"}"),
                   "API 返回内容无法识别"},
        FailureRow{"no_headers_in_time", stalled(5s, 0ms), "无法连接 API 地址，请检查网络和地址"},
        FailureRow{"body_stalls_after_headers", stalled(0ms, 5s), "API 返回内容无法识别"},
        // The status is known; only the detail is missing, so the reason phrase stands in.
        FailureRow{"error_body_stalls_after_headers", stalled_error(401),
                   "API 连接失败：Unauthorized"}),
    [](const auto& info) { return std::string(info.param.name); });

// A socket on 127.0.0.1 that listens (and never answers) or, after close, is a port that was
// just free.
class LoopbackListener {
  public:
    // sin_port is left at zero by value-initialisation, so bind takes any free port, and
    // getsockname reads back the port that was chosen.
    LoopbackListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            // Any failed step throws, so a listener that exists always has a usable port.
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        // port_ survives close(), which lets a test aim at a port that was just freed.
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackListener() { close(); }
    int port() const { return port_; }
    // close() can be called more than once. Setting fd_ to -1 keeps the destructor from closing
    // the descriptor again.
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // Someone connected (the connection waits in the backlog).
    bool was_contacted() const {
        // A zero-timeout poll: POLLIN on a listening socket means a connection is waiting in the
        // backlog. After close(), fd_ is -1, poll ignores the entry and this returns false.
        pollfd entry{fd_, POLLIN, 0};
        return ::poll(&entry, 1, 0) > 0;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// Once the listener is closed, nothing accepts on that port, so the connection is refused and the
// client reports the connection sentence.
TEST(ResponsesClientHttp, RefusedPortCannotConnect) {
    LoopbackListener free_port;
    free_port.close();
    ResponsesClient client("http://127.0.0.1:" + std::to_string(free_port.port()) + "/v1", KEY);
    EXPECT_EQ(failure_of(client), "无法连接 API 地址，请检查网络和地址");
}

// The user's proxy variables are followed, except that loopback never goes through a proxy.
// 127.0.0.2 is a loopback address outside that fixed list, so it shows the proxy's use; no
// endpoint listens there, so a direct request is refused.
TEST(ResponsesClientHttp, ProxyVariablesAreFollowedAndLoopbackGoesDirect) {
    struct Row {
        const char* name;
        std::string host;
        std::optional<std::string> no_proxy;
        bool through_proxy;
    };
    // Each row is a target host, an optional no_proxy value, and whether the proxy should be
    // contacted. Both hosts in the rows are loopback addresses, so any direct attempt is refused.
    const std::vector<Row> rows{
        {"loopback_host", "127.0.0.1", std::nullopt, false},
        {"other_host", "127.0.0.2", std::nullopt, true},
        {"other_host_listed", "127.0.0.2", "example.org,127.0.0.2", false},
        // "*" alone means no host goes through a proxy.
        {"star_means_every_host", "127.0.0.2", "*", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The proxy accepts into its backlog but never answers, so a proxied request times out
        // after 500ms. That gives the same sentence as a refused direct one, and only
        // was_contacted tells the two apart.
        LoopbackListener proxy;
        LoopbackListener endpoint;
        // Closing the endpoint leaves a free port, so a direct request is refused.
        endpoint.close();
        const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
        // Both spellings of each variable are set or cleared so the host's own proxy settings
        // cannot leak in. Each ScopedEnv restores its variable at the end of the iteration.
        qm::test::ScopedEnv https_lower("https_proxy", proxy_url);
        qm::test::ScopedEnv https_upper("HTTPS_PROXY", proxy_url);
        qm::test::ScopedEnv all_lower("all_proxy", std::nullopt);
        qm::test::ScopedEnv all_upper("ALL_PROXY", std::nullopt);
        qm::test::ScopedEnv no_lower("no_proxy", row.no_proxy);
        qm::test::ScopedEnv no_upper("NO_PROXY", std::nullopt);
        // The https scheme makes the https proxy variables the ones that apply.
        ResponsesClient client(
            "https://" + row.host + ":" + std::to_string(endpoint.port()) + "/v1", KEY);
        client.set_timeout(500ms);
        EXPECT_EQ(failure_of(client), "无法连接 API 地址，请检查网络和地址");
        EXPECT_EQ(proxy.was_contacted(), row.through_proxy);
    }
}

TEST(ResponsesClientHttp, MissingModelSendsNothing) {
    FakeResponsesServer server;
    ResponsesClient client(server.base_url(), KEY);
    // An empty model is rejected before any network use. invalid_argument passes through
    // failure_of's catch, so EXPECT_THROW sees it.
    EXPECT_THROW(client.complete("hi", ""), std::invalid_argument);
    // requests() counts every request the server received, not only responses calls, so nothing at
    // all was sent.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
