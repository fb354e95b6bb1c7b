// An endpoint's answer through the Responses client's text and token extraction: a result
// of valid UTF-8 text, or a ResponsesError carrying the user's sentence.
#include "core/responses_client.h"
#include "core/text.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte picks the status, the rest is the body.
    static constexpr int STATUSES[] = {200, 200, 200, 200, 400, 401, 404, 429, 500, 502, 201, 0};
    const int status = STATUSES[data[0] % (sizeof STATUSES / sizeof STATUSES[0])];
    const std::string body(qm::fuzz::bytes(data + 1, size - 1));

    const qm::ResponsesClient client("http://127.0.0.1:9/v1", "sk-fuzz-key",
                                     [&](const qm::ResponsesClient::Request&) {
                                         return qm::ResponsesClient::Reply{status, "Reason", body};
                                     });
    try {
        const qm::ResponsesResult result = client.complete("你好", "gpt-test", 64);
        QM_FUZZ_CHECK(status >= 200 && status < 300);
        QM_FUZZ_CHECK(!result.text.empty());
        QM_FUZZ_CHECK(qm::text::is_valid_utf8(result.text));
        QM_FUZZ_CHECK(qm::text::trim(result.text) == result.text);
        QM_FUZZ_CHECK(result.total_tokens >= 0);
    } catch (const qm::ResponsesError& error) {
        const std::string message = error.what();
        QM_FUZZ_CHECK(!message.empty());
        QM_FUZZ_CHECK(qm::text::is_valid_utf8(message));
        // Whatever the body says, the key never reaches the user's sentence.
        QM_FUZZ_CHECK(message.find("sk-fuzz-key") == std::string::npos);
    }
    return 0;
}
