// config.toml bytes through the configuration manager's editor. Any input ends in one of
// two ways: a refusal with the user's sentence (the caller then leaves the file as it is),
// or a text that toml++ parses and that means the old document plus our keys.
#include <toml++/toml.h>

#include <optional>
#include <sstream>

#include "core/codex_config.h"
#include "core/toml_editor.h"
#include "support/fuzz_support.h"

namespace {

constexpr const char* BASE_URL = "http://127.0.0.1:8080/v1";
constexpr const char* MODEL = "gpt-5-codex";

// The document without what the editor is asked to set, as toml++ prints it (printed, a
// nan equals itself). A model_providers that is no table gives way to ours.
std::string without_our_keys(toml::table table) {
    table.erase("model_provider");
    table.erase("model");
    toml::table* providers = table["model_providers"].as_table();
    if (providers) {
        providers->erase(qm::PROVIDER_ID);
    }
    if (!providers || providers->empty()) {
        table.erase("model_providers");
    }
    std::ostringstream printed;
    printed << table;
    return printed.str();
}

std::optional<toml::table> parse(const std::string& text) {
    try {
        return toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(qm::fuzz::bytes(data, size));
    const std::optional<toml::table> before = parse(text);
    std::string edited;
    try {
        edited = qm::configure_codex_toml(text, BASE_URL, MODEL);
    } catch (const qm::TomlSyntaxError&) {
        QM_FUZZ_CHECK(!before);
        return 0;
    } catch (const std::runtime_error& refusal) {
        QM_FUZZ_CHECK(std::string(refusal.what()) == "无法安全地修改 config.toml，原配置未改动");
        return 0;
    }
    QM_FUZZ_CHECK(before);
    const std::optional<toml::table> after = parse(edited);
    QM_FUZZ_CHECK(after);

    QM_FUZZ_CHECK((*after)["model_provider"].value<std::string>() == qm::PROVIDER_ID);
    QM_FUZZ_CHECK((*after)["model"].value<std::string>() == MODEL);
    const toml::table* provider = (*after)["model_providers"][qm::PROVIDER_ID].as_table();
    QM_FUZZ_CHECK(provider != nullptr);
    QM_FUZZ_CHECK(provider->size() == 4);
    QM_FUZZ_CHECK((*provider)["name"].value<std::string>() == qm::PROVIDER_NAME);
    QM_FUZZ_CHECK((*provider)["base_url"].value<std::string>() == BASE_URL);
    QM_FUZZ_CHECK((*provider)["env_key"].value<std::string>() == qm::PROVIDER_ENV_KEY);
    QM_FUZZ_CHECK((*provider)["wire_api"].value<std::string>() == "responses");

    QM_FUZZ_CHECK(without_our_keys(*after) == without_our_keys(*before));
    // A second apply of the same settings changes nothing more.
    QM_FUZZ_CHECK(qm::configure_codex_toml(edited, BASE_URL, MODEL) == edited);
    return 0;
}
