// Address normalisation and the exact request the client prepares, seen through its transport.
#include "core/responses_client.h"

#include <gtest/gtest.h>

namespace {

using qm::ResponsesClient;
using qm::ResponsesError;

struct Address {
    const char* input;
    const char* expected;  // nullptr when refused
    const char* error = nullptr;
};

class NormalizeApiBase : public ::testing::TestWithParam<Address> {};

TEST_P(NormalizeApiBase, GivesTheCanonicalBaseOrTheUsersSentence) {
    const Address& a = GetParam();
    if (a.expected) {
        EXPECT_EQ(qm::normalize_api_base(a.input), a.expected);
        EXPECT_EQ(qm::responses_url(a.input), std::string(a.expected) + "/responses");
        // Normalising twice changes nothing.
        EXPECT_EQ(qm::normalize_api_base(a.expected), a.expected);
        return;
    }
    try {
        qm::normalize_api_base(a.input);
        FAIL() << "accepted " << a.input;
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), a.error) << a.input;
    }
}

constexpr const char* EMPTY = "请输入 API 地址";
constexpr const char* BAD = "API 地址格式不正确";
constexpr const char* HTTPS = "公网 API 地址必须使用 HTTPS";

INSTANTIATE_TEST_SUITE_P(
    Addresses, NormalizeApiBase,
    ::testing::Values(
        Address{"  https://api.example.com/v1/responses/  ", "https://api.example.com/v1"},
        Address{"https://api.example.com/v1", "https://api.example.com/v1"},
        Address{"https://api.example.com/v1///", "https://api.example.com/v1"},
        Address{"\u3000https://api.example.com/v1\n", "https://api.example.com/v1"},
        Address{"HTTPS://API.Example.com:8443/V1", "HTTPS://API.Example.com:8443/V1"},
        Address{"https://api.example.com/responses", "https://api.example.com"},
        Address{"https://api.example.com/v1/Responses", "https://api.example.com/v1/Responses"},
        Address{"http://localhost:8080/v1", "http://localhost:8080/v1"},
        Address{"http://LOCALHOST:8080/v1", "http://LOCALHOST:8080/v1"},
        Address{"http://[::1]:9000/v1/responses", "http://[::1]:9000/v1"},
        Address{"http://127.0.0.1/v1", "http://127.0.0.1/v1"}, Address{"", nullptr, EMPTY},
        Address{"   ", nullptr, EMPTY}, Address{" /// ", nullptr, EMPTY},
        Address{"http://192.168.1.5/v1", nullptr, HTTPS},
        Address{"http://127.0.0.1.evil.example/v1", nullptr, HTTPS},
        Address{"http://localhost.evil.example", nullptr, HTTPS},
        Address{"http://[::2]:80/v1", nullptr, HTTPS}, Address{"api.example.com/v1", nullptr, BAD},
        Address{"ftp://api.example.com", nullptr, BAD}, Address{"https:///v1", nullptr, BAD},
        Address{"https://", nullptr, BAD},
        Address{"https://user:secret@api.example.com/v1", nullptr, BAD},
        Address{"https://api.example.com/v1?key=1", nullptr, BAD},
        Address{"https://api.example.com/v1#x", nullptr, BAD},
        Address{"https://api.example.com:99999/v1", nullptr, BAD},
        Address{"https://api.example.com:port/v1", nullptr, BAD},
        Address{"https://api.exa mple.com/v1", nullptr, BAD},
        Address{"https://[::1/v1", nullptr, BAD}));

struct Recorder {
    std::vector<ResponsesClient::Request> requests;
    ResponsesClient::Reply reply{200, "OK", R"({"output_text":"好"})"};
    ResponsesClient::Opener opener() {
        return [this](const ResponsesClient::Request& request) {
            requests.push_back(request);
            return reply;
        };
    }
};

TEST(ResponsesClientRequest, IsExactlyTheDocumentedPost) {
    Recorder recorder;
    ResponsesClient client(" https://api.example.com/v1/ ", "  sk-abc  ", recorder.opener());
    const auto result = client.complete("把 \"this\" 翻译\n成中文", "  gpt-5  ");
    EXPECT_EQ(result.text, "好");
    ASSERT_EQ(recorder.requests.size(), 1u);
    const auto& request = recorder.requests[0];
    EXPECT_EQ(request.url, "https://api.example.com/v1/responses");
    EXPECT_EQ(request.headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"Authorization", "Bearer sk-abc"},
                                   {"Content-Type", "application/json"},
                                   {"Accept", "application/json"}}));
    EXPECT_EQ(request.body,
              "{\"model\":\"gpt-5\",\"input\":\"把 \\\"this\\\" 翻译\\n成中文\","
              "\"max_output_tokens\":600}");
    EXPECT_EQ(request.timeout, std::chrono::milliseconds(45000));
}

TEST(ResponsesClientRequest, InputErrorsComeBeforeAnyRequest) {
    Recorder recorder;
    EXPECT_THROW(ResponsesClient("https://a.example/v1", "   ", recorder.opener()),
                 std::invalid_argument);
    // A line break in the key would forge headers.
    EXPECT_THROW(ResponsesClient("https://a.example/v1", "sk-1\r\nX-Evil: 1", recorder.opener()),
                 std::invalid_argument);
    ResponsesClient client("https://a.example/v1", "sk", recorder.opener());
    try {
        client.complete("hi", " \t ");
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "请先选择 Codex 模型");
    }
    EXPECT_TRUE(recorder.requests.empty());
}

TEST(ResponsesClientRequest, TransportFailuresBecomeTheTwoUserSentences) {
    struct Row {
        std::function<ResponsesClient::Reply(const ResponsesClient::Request&)> opener;
        const char* message;
    };
    const std::vector<Row> rows{
        {[](const auto&) -> ResponsesClient::Reply {
             throw ResponsesClient::TransportError("refused", false);
         },
         "无法连接 API 地址，请检查网络和地址"},
        {[](const auto&) -> ResponsesClient::Reply {
             throw ResponsesClient::TransportError("timed out in body", true);
         },
         "API 返回内容无法识别"},
        {[](const auto&) -> ResponsesClient::Reply { throw std::runtime_error("boom"); },
         "无法连接 API 地址，请检查网络和地址"},
    };
    for (const Row& row : rows) {
        ResponsesClient client("https://a.example/v1", "sk", row.opener);
        try {
            client.complete("hi", "m");
            FAIL();
        } catch (const ResponsesError& error) {
            EXPECT_STREQ(error.what(), row.message);
        }
    }
}

TEST(ResponsesClientRequest, AnEchoedKeyNeverReachesTheMessage) {
    Recorder recorder;
    recorder.reply = {401, "Unauthorized",
                      R"({"error":{"message":"Incorrect API key provided: sk-secret-123."}})"};
    ResponsesClient client("https://a.example/v1", "sk-secret-123", recorder.opener());
    try {
        client.complete("hi", "m");
        FAIL();
    } catch (const ResponsesError& error) {
        EXPECT_STREQ(error.what(), "API 连接失败：Incorrect API key provided: ***.");
    }
}

}  // namespace
