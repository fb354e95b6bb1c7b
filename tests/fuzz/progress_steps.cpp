// One line of Codex's event stream worded as a progress step, as the task service words it:
// a step is one line of valid UTF-8 within its cut and never shows the run's key.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/task_progress.h"
#include "core/text.h"
#include "support/fuzz_support.h"

namespace {

constexpr const char* KEY = "sk-fuzz-0123456789abcdef";
// The longest fixed words around a cut part ("正在运行命令：", "正在搜索网页：", ...).
constexpr std::size_t LONGEST_WORDING = 8;

void check_step(const std::string& step, std::size_t limit) {
    QM_FUZZ_CHECK(qm::text::is_valid_utf8(step));
    QM_FUZZ_CHECK(step.find('\n') == std::string::npos);
    QM_FUZZ_CHECK(step.find(KEY) == std::string::npos);
    QM_FUZZ_CHECK(qm::text::code_point_count(step) <= limit + LONGEST_WORDING);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string line = qm::text::sanitize_utf8(qm::fuzz::bytes(data, size));
    static const qm::StepWording wording({KEY});

    const nlohmann::json event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded()) {
        if (const auto step = wording.step(event)) {
            QM_FUZZ_CHECK(!step->empty());
            check_step(*step, std::max(qm::COMMAND_STEP_LIMIT, qm::MESSAGE_STEP_LIMIT));
        }
    }
    // The line itself as a command and as a message.
    const std::string command = wording.clean_command(line, qm::COMMAND_STEP_LIMIT);
    check_step(command, qm::COMMAND_STEP_LIMIT);
    QM_FUZZ_CHECK(qm::text::code_point_count(command) <= qm::COMMAND_STEP_LIMIT);
    const std::string message = wording.clean_message(line, qm::MESSAGE_STEP_LIMIT);
    check_step(message, qm::MESSAGE_STEP_LIMIT);
    QM_FUZZ_CHECK(qm::text::code_point_count(message) <= qm::MESSAGE_STEP_LIMIT);
    return 0;
}
