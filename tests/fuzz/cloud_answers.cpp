// Answers of the cloud service: a next-job answer read into a job, and a client configuration
// answer made absolute and applied to the window's update state. Bad input is refused with
// std::invalid_argument or read as no job; ids never leave their path segment; what goes back
// to the service is ASCII JSON.
#include <nlohmann/json.hpp>

#include "core/cloud_connector.h"
#include "core/cloud_http.h"
#include "core/versioning.h"
#include "support/fuzz_support.h"

namespace {

constexpr const char* BASE = "https://cloud.example";

// Accepts only a non-empty string of unreserved URL characters plus '%', and refuses "." and "..",
// which would stay in or leave the path; so an encoded "a%2Fb" passes, while "a/b" fails at the
// '/'.
bool stays_in_segment(const std::string& encoded) {
    if (encoded.empty() || encoded == "." || encoded == "..")
        return false;
    for (unsigned char c : encoded) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' || c == '~' ||
                           c == '%';
        if (!plain)
            return false;
    }
    return true;
}

// A bad answer may end either as std::invalid_argument or as no job; both stop here, and only a
// job that was read is checked further.
void check_job(const nlohmann::json& answer) {
    std::optional<qm::CloudJob> job;
    try {
        job = qm::read_cloud_job(answer);
    } catch (const std::invalid_argument&) {
        return;
    }
    if (!job)
        return;
    QM_FUZZ_CHECK(!job->id.empty());
    QM_FUZZ_CHECK(stays_in_segment(qm::encode_path_segment(job->id)));
    if (!job->conversation_id.empty())
        QM_FUZZ_CHECK(stays_in_segment(qm::encode_path_segment(job->conversation_id)));
    nlohmann::ordered_json result;
    result["status"] = "failed";
    // With no prompt, the project name and workspace are echoed instead, so text from the answer
    // still reaches the body builder.
    result["output"] = job->prompt.value_or(job->project_name + job->workspace);
    result["usage_tokens"] = 0;
    const std::string body = qm::cloud_json_body(result);
    // Every byte below 0x80 means the builder escaped all non-ASCII text, and the body must still
    // parse as JSON.
    for (unsigned char c : body)
        QM_FUZZ_CHECK(c < 0x80);
    QM_FUZZ_CHECK(!nlohmann::json::parse(body, nullptr, false).is_discarded());
}

void check_config(const nlohmann::json& answer) {
    nlohmann::json config;
    try {
        config = qm::resolve_client_config(answer, BASE);
    } catch (const std::runtime_error&) {
        // The resolver may refuse only an answer that is not a JSON object.
        QM_FUZZ_CHECK(!answer.is_object());
        return;
    }
    const auto url = config.find("download_url");
    if (url != config.end() && url->is_string()) {
        const std::string& text = url->get_ref<const std::string&>();
        // A download_url starting with '/' would still be relative to BASE, so none may be left
        // after resolving.
        QM_FUZZ_CHECK(text.empty() || text.front() != '/');
    }
    qm::UpdateState state("0.4.2", std::string(BASE) + "/download/windows");
    // A fresh state must allow a check to begin before the configuration is applied; once applied,
    // it is no longer loading whatever the configuration said.
    QM_FUZZ_CHECK(state.begin_check());
    const auto change = state.apply_client_config(config);
    QM_FUZZ_CHECK(!state.loading());
    if (change) {
        QM_FUZZ_CHECK(change->button_visible == state.update_available());
        QM_FUZZ_CHECK(change->notices.size() <= 2);
    }
    const auto version = config.find("latest_desktop_version");
    if (version != config.end() && version->is_string()) {
        const auto parts = qm::version_tuple(version->get_ref<const std::string&>());
        // A version string in the configuration must read as one to four parts.
        QM_FUZZ_CHECK(!parts.empty() && parts.size() <= 4);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Parsing without exceptions marks invalid JSON as discarded, and such input reaches neither
    // check.
    const nlohmann::json answer =
        nlohmann::json::parse(qm::fuzz::bytes(data, size), nullptr, false);
    if (answer.is_discarded())
        return 0;
    check_job(answer);
    check_config(answer);
    return 0;
}
