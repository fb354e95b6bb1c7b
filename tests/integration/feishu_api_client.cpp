// Our Feishu API client against the fake platform: the tenant token's life and message create.
#include <gtest/gtest.h>

#include <thread>

#include "core/feishu_client/api_client.h"
#include "fakes/feishu/fake_feishu.h"

namespace qm::feishu {
namespace {

using test::FakeFeishu;

// By default this uses the secret the fake accepts; a different secret can be passed to provoke a
// token failure.
AppCredentials credentials(const FakeFeishu& fake, std::string secret = test::FAKE_APP_SECRET) {
    return {fake.domain(), test::FAKE_APP_ID, std::move(secret)};
}

// Eight threads sending at once must share one tenant token. The fake sees a single token request,
// and every message carries the first token.
TEST(FeishuApiClient, OneTokenServesEveryThread) {
    FakeFeishu fake;
    ApiClient client(credentials(fake));
    std::vector<std::thread> threads;
    std::atomic<int> ok = 0;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            ok += client.send_text("oc_" + std::to_string(i), "QuenmoralAI：第" + std::to_string(i))
                      .ok();
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok, 8);
    EXPECT_EQ(fake.token_requests(), 1);
    const auto messages = fake.messages();
    ASSERT_EQ(messages.size(), 8u);
    for (const auto& m : messages) {
        EXPECT_EQ(m.authorization, "Bearer t-fake-1");
        EXPECT_EQ(m.receive_id_type, "chat_id");
        EXPECT_EQ(m.body["msg_type"], "text");
        EXPECT_EQ(m.text.rfind("QuenmoralAI：第", 0), 0u);
    }
}

// The token lives one second less than TOKEN_MARGIN, so it already counts as expiring. The second
// send therefore fetches t-fake-2 first.
TEST(FeishuApiClient, ATokenAboutToExpireIsRenewedBeforeUse) {
    test::FakeFeishuSettings settings;
    settings.token_expire = ApiClient::TOKEN_MARGIN.count() - 1;
    FakeFeishu fake(settings);
    ApiClient client(credentials(fake));
    ASSERT_TRUE(client.send_text("oc_1", "a").ok());
    ASSERT_TRUE(client.send_text("oc_1", "b").ok());
    EXPECT_EQ(fake.token_requests(), 2);
    const auto messages = fake.messages();
    EXPECT_EQ(messages[1].authorization, "Bearer t-fake-2");
}

// After the fake revokes its tokens, the client fetches one new token and repeats the send. The
// send then succeeds with t-fake-2 after exactly two token requests.
TEST(FeishuApiClient, AnInvalidTokenIsRenewedOnceAndTheCallRepeated) {
    FakeFeishu fake;
    ApiClient client(credentials(fake));
    ASSERT_TRUE(client.send_text("oc_1", "a").ok());
    fake.revoke_tokens();
    const ApiAnswer answer = client.send_text("oc_1", "b");
    EXPECT_TRUE(answer.ok()) << answer.code << " " << answer.msg;
    EXPECT_EQ(fake.token_requests(), 2);
    EXPECT_EQ(fake.messages().back().authorization, "Bearer t-fake-2");
}

// The fake refuses the first two sends, one with HTTP 400 and one with HTTP 200. Both come back as
// answers carrying the platform's code and message rather than as exceptions. The third send
// succeeds.
TEST(FeishuApiClient, RefusalsAreAnswersWhateverTheStatus) {
    FakeFeishu fake;
    fake.refuse_messages({400, 230002, "Bot/User can NOT be out of the chat."});
    fake.refuse_messages({200, 230020, "rate limited"});
    ApiClient client(credentials(fake));
    const ApiAnswer first = client.send_text("oc_1", "a");
    EXPECT_EQ(first.http_status, 400);
    EXPECT_EQ(first.code, 230002);
    EXPECT_EQ(first.msg, "Bot/User can NOT be out of the chat.");
    EXPECT_EQ(client.send_text("oc_1", "b").code, 230020);
    EXPECT_TRUE(client.send_text("oc_1", "c").ok());
}

// A rejected secret raises ApiError with the platform's code and message, and no message reaches
// the fake.
TEST(FeishuApiClient, FailuresNameTheCauseButNeverTheSecret) {
    FakeFeishu fake;
    ApiClient wrong_secret(credentials(fake, "not-the-secret"));
    try {
        wrong_secret.send_text("oc_1", "a");
        ADD_FAILURE() << "sent without a token";
    } catch (const ApiError& e) {
        EXPECT_EQ(std::string(e.what()), "获取飞书访问凭证失败：10014 app secret invalid");
    }
    EXPECT_TRUE(fake.messages().empty());

    // This domain belonged to a fake that has already been destroyed, so connecting fails. The
    // error must name the cause without including the secret.
    std::string closed_domain;
    {
        FakeFeishu gone;
        closed_domain = gone.domain();
    }
    ApiClient unreachable({closed_domain, test::FAKE_APP_ID, test::FAKE_APP_SECRET});
    try {
        unreachable.tenant_access_token();
        ADD_FAILURE() << "a token from nowhere";
    } catch (const ApiError& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("飞书接口连接失败：", 0), 0u) << what;
        EXPECT_EQ(what.find(test::FAKE_APP_SECRET), std::string::npos);
    }
}

}  // namespace
}  // namespace qm::feishu
