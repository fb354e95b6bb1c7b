// One line of Codex's JSON event stream through the event reader, as the task service reads
// it (already made valid UTF-8), and through the token count of a single event.
#include <nlohmann/json.hpp>

#include "core/codex_service.h"
#include "core/text.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line = qm::text::sanitize_utf8(qm::fuzz::bytes(data, size));
    std::vector<std::string> thread_ids;
    qm::EventStreamReader reader([&](const std::string& id) { thread_ids.push_back(id); }, nullptr);
    reader.feed(line);
    // Twice: a reader keeps its state between lines.
    reader.feed(line);

    QM_FUZZ_CHECK(reader.token_count() >= 0);
    QM_FUZZ_CHECK(qm::text::is_valid_utf8(reader.final_answer()));
    for (const auto& diagnostic : reader.diagnostics()) {
        QM_FUZZ_CHECK(qm::text::is_valid_utf8(diagnostic));
        QM_FUZZ_CHECK(!diagnostic.empty());
    }
    for (const auto& id : thread_ids) {
        QM_FUZZ_CHECK(qm::text::is_valid_utf8(id));
    }

    const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded()) {
        const long long tokens = qm::CodexService::_usage_from_event(event);
        QM_FUZZ_CHECK(tokens >= 0);
        QM_FUZZ_CHECK(tokens <= reader.token_count() || !event.is_object());
    }
    return 0;
}
