// Any text through the wording the user reads: never longer than its limits, always UTF-8.
#include <algorithm>

#include "core/text.h"
#include "core/user_presenter.h"
#include "support/fuzz_support.h"

namespace {

bool is_known_failure_message(const std::string& message) {
    if (message == qm::GENERIC_FAILURE_MESSAGE) {
        return true;
    }
    return std::any_of(qm::TECHNICAL_ERRORS.begin(), qm::TECHNICAL_ERRORS.end(),
                       [&](const auto& entry) { return message == entry.second; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    // The first byte picks the length limit, the rest is the text.
    const std::size_t limit = data[0];
    const std::string_view value = qm::fuzz::bytes(data + 1, size - 1);
    const std::size_t tail = qm::text::code_point_count(qm::CUT_RESULT_TAIL);

    const std::string result = qm::friendly_result(value, false, limit);
    QM_FUZZ_CHECK(qm::text::is_valid_utf8(result));
    QM_FUZZ_CHECK(!result.empty());
    const std::size_t longest =
        std::max(limit + tail, qm::text::code_point_count(qm::EMPTY_RESULT_MESSAGE));
    QM_FUZZ_CHECK(qm::text::code_point_count(result) <= longest);

    const std::string standard = qm::friendly_result(value);
    QM_FUZZ_CHECK(qm::text::is_valid_utf8(standard));
    QM_FUZZ_CHECK(qm::text::code_point_count(standard) <= 1200 + tail);

    QM_FUZZ_CHECK(is_known_failure_message(qm::friendly_result(value, true)));
    QM_FUZZ_CHECK(is_known_failure_message(qm::friendly_error(value)));

    // Prompts reach the title as text already (JSON, the window), so valid UTF-8.
    const std::string title = qm::task_title(qm::text::sanitize_utf8(value), limit);
    QM_FUZZ_CHECK(qm::text::is_valid_utf8(title));
    QM_FUZZ_CHECK(qm::text::code_point_count(title) <=
                  std::max<std::size_t>(limit + 3, qm::text::code_point_count(qm::EMPTY_TITLE)));
    return 0;
}
