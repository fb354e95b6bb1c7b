// Translation through the configured endpoint, served on 127.0.0.1.
#include "core/translation.h"

#include <gtest/gtest.h>

#include "core/secret_store.h"
#include "core/settings.h"
#include "support/fake_responses_server.h"
#include "support/test_env.h"

namespace {

using qm::test::FakeResponsesServer;
using qm::test::TempDir;

// Every request's input is built from a fixed prefix, the target language name, this tail and then
// the trimmed content; the tests rebuild it the same way to compare.
const std::string INSTRUCTION_TAIL =
    "。只返回翻译结果，不添加解释。代码块、命令、URL、文件路径、变量名、产品名和数字必须原样保留；"
    "如果内容已经是目标语言，只做必要的通顺整理。\n\n";

class TranslationTest : public ::testing::Test {
  protected:
    // Points the settings at the local fake server and stores a key, so each test starts fully
    // configured; the default reply is padded with whitespace to show that results come back
    // trimmed.
    void SetUp() override {
        settings.codex_api_base = server.base_url();
        settings.codex_model = "gpt-5";
        secrets.set("codex_api_key", "sk-translate");
        qm::test::FakeReply reply;
        reply.text = "  translated text \n";
        server.set_default_reply(reply);
    }

    // Returns the exception text from translate, or an empty string when it succeeded, so refusals
    // can be compared as plain strings.
    std::string message_of(const std::string& content, const std::string& language = "zh-CN") {
        try {
            service.translate(content, language);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "";
    }

    // Members are built in declaration order: settings and secrets need root, and service holds
    // references to settings and secrets, so this order must stay.
    TempDir root{"qm-translation"};
    FakeResponsesServer server;
    qm::AppSettings settings{qm::default_settings_values(), root / "config.json"};
    qm::SecretStore secrets{root / "data" / "secrets.json"};
    qm::TranslationService service{settings, secrets};
};

TEST_F(TranslationTest, SendsTheInstructionTheTrimmedContentAndTheConfiguredModelAndKey) {
    // Surrounding whitespace is stripped from both the sent content and the returned text.
    EXPECT_EQ(service.translate("\n\n  Hello, world  \n", "en"), "translated text");
    const auto requests = server.response_requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto body = requests[0].json();
    EXPECT_EQ(body["model"], "gpt-5");
    EXPECT_EQ(body["input"], "请把下面内容翻译为English" + INSTRUCTION_TAIL + "Hello, world");
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-translate");
}

TEST_F(TranslationTest, LanguageNamesComeFromTheTableOrTheCodeItself) {
    const std::vector<std::pair<std::string, std::string>> rows{
        {"zh-CN", "简体中文"}, {"fr", "Français"}, {"ru", "Русский"}, {"ja", "日本語"},
        {"vi", "Tiếng Việt"},  {"de", "de"},       {"", "简体中文"}};
    for (const auto& [code, name] : rows) {
        service.translate("text", code);
    }
    const auto requests = server.response_requests();
    ASSERT_EQ(requests.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(requests[i].json()["input"],
                  "请把下面内容翻译为" + rows[i].second + INSTRUCTION_TAIL + "text")
            << "code [" << rows[i].first << "]";
    }
}

// The budget is twice the character count, clamped to [300, 4000]: 151 characters give 302, and
// 3000 characters give 6000, which is cut to 4000.
TEST_F(TranslationTest, BudgetIsTwiceTheCharactersWithin300And4000) {
    const std::vector<std::pair<std::size_t, int>> rows{
        {1, 300}, {100, 300}, {150, 300}, {151, 302}, {1000, 2000}, {2000, 4000}, {3000, 4000}};
    for (const auto& [characters, budget] : rows) {
        std::string content;
        for (std::size_t i = 0; i < characters; ++i)
            content += "字";  // 3 bytes, 1 character
        // No language is passed here, so the default is used; only the token budget is checked.
        service.translate(content);
    }
    const auto requests = server.response_requests();
    ASSERT_EQ(requests.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(requests[i].json()["max_output_tokens"], rows[i].second)
            << rows[i].first << " characters";
    }
}

TEST_F(TranslationTest, RefusesWithoutContentConfigurationOrModelAndSendsNothing) {
    EXPECT_EQ(message_of(" \n\t "), "请输入需要翻译的内容");

    settings.codex_model = "";  // the runtime strip's default model
    // The content check comes first; with text present, an empty model is refused next.
    EXPECT_EQ(message_of("text"), "请先选择 Codex 模型");
    settings.codex_model = "gpt-5";

    secrets.set("codex_api_key", "");
    // An empty key and an empty endpoint both give the same configuration message.
    EXPECT_EQ(message_of("text"), "请先完成 Codex 配置");
    secrets.set("codex_api_key", "sk-translate");

    settings.codex_api_base = "";
    EXPECT_EQ(message_of("text"), "请先完成 Codex 配置");
    // requests() covers every request the server saw, so this proves none of the refusals reached
    // it.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(TranslationTest, EndpointFailuresPassThroughUnchanged) {
    qm::test::FakeReply denied;
    denied.status = 401;
    denied.raw_body = R"({"error":{"message":"expired key"}})";
    server.set_default_reply(denied);
    // The message from the endpoint's error body is passed through after the fixed
    // connection-failure prefix.
    EXPECT_EQ(message_of("text"), "API 连接失败：expired key");
    settings.codex_api_base = "http://192.168.1.5/v1";
    // A plain-http base on a non-loopback address is refused before sending, while the fixture's
    // loopback base works over http.
    EXPECT_EQ(message_of("text"), "公网 API 地址必须使用 HTTPS");
}

}  // namespace
