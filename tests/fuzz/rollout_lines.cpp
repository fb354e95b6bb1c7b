// Rollout bytes through the history reader: any input gives numbered messages of the two
// roles whose cleaned texts are non-empty, valid UTF-8 within the length limit, and that the
// cloud upload and the resume context can carry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/codex_history.h"
#include "core/text.h"

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    const auto messages = qm::messages_from_rollout(input);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const qm::MessageRecord& m = messages[i];
        check(m.position == static_cast<std::int64_t>(i));
        check(m.role == qm::ROLE_USER || m.role == qm::ROLE_ASSISTANT);
        check(!m.content.empty() && qm::text::is_valid_utf8(m.content));
        check(qm::text::code_point_count(m.content) <= qm::DEFAULT_TEXT_LIMIT);
        check(qm::text::is_valid_utf8(m.created_at));
        (void)m.as_dict().dump();  // throws on text JSON cannot hold
    }
    const std::string context = qm::_resume_context(messages, 100);
    check(messages.empty() == context.empty());

    // The same bytes as one message text, with a small limit to reach the cut.
    const std::string cleaned = qm::clean_conversation_text(input, 40);
    check(qm::text::is_valid_utf8(cleaned) && qm::text::code_point_count(cleaned) <= 40);
    return 0;
}
