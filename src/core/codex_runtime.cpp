#include "core/codex_runtime.h"

#include <stdexcept>

#include "core/text.h"
#include "platform/paths.h"

namespace qm {

namespace {
constexpr const char* UNSUPPORTED_RUNTIME = "不支持的 Codex 运行方式";
}

std::string normalize_runtime(std::optional<std::string_view> value) {
    if (!value || value->empty()) {
        return RUNTIME_CODEX;
    }
    std::string id = text::to_lower_ascii(text::trim(*value));
    id = text::replace_all(id, "++", "_plus");
    id = text::replace_all(id, "-", "_");
    if (id == "native" || id == "official" || id == "codex_native") {
        id = RUNTIME_CODEX;
    } else if (id == "codexplus" || id == "plus") {
        id = RUNTIME_CODEX_PLUS;
    }
    if (id != RUNTIME_CODEX && id != RUNTIME_CODEX_PLUS) {
        throw std::invalid_argument(UNSUPPORTED_RUNTIME);
    }
    return id;
}

std::string runtime_label(std::optional<std::string_view> runtime) {
    return normalize_runtime(runtime) == RUNTIME_CODEX_PLUS ? "Codex++" : "Codex 原生";
}

std::filesystem::path codex_home(std::optional<std::string_view> runtime) {
    const std::string id = normalize_runtime(runtime);
    const char* own = id == RUNTIME_CODEX_PLUS ? "CODEX_PLUS_CODEX_HOME" : "QUENMORAL_CODEX_HOME";
    std::string value = platform::get_env(own).value_or("");
    if (value.empty()) {
        value = platform::get_env("CODEX_HOME").value_or("");
    }
    if (value.empty()) {
        return platform::home_dir() / ".codex";
    }
    if (value == "~") {
        return platform::home_dir();
    }
    if (value.rfind("~/", 0) == 0 || value.rfind("~\\", 0) == 0) {
        return platform::home_dir() / value.substr(2);
    }
    return value;
}

nlohmann::ordered_json RuntimeStatus::as_dict() const {
    return nlohmann::ordered_json{{"runtime", runtime},
                                  {"label", label},
                                  {"available", available},
                                  {"running", running},
                                  {"executable", executable},
                                  {"codex_home", codex_home},
                                  {"shares_native_data", shares_native_data},
                                  {"detail", detail}};
}

Environment CodexRuntimeManager::environment(std::optional<std::string_view> runtime,
                                             const Environment& extra) const {
    Environment env = platform::current_environment();
    env["CODEX_HOME"] = codex_home(runtime).string();
    for (const auto& [key, value] : extra) {
        if (!value.empty()) {
            env[key] = value;
        }
    }
    return env;
}

// Process control arrives with the process-table layer.
RuntimeStatus CodexRuntimeManager::status(std::optional<std::string_view>) const {
    throw std::logic_error("runtime status is not available yet");
}
std::vector<RuntimeStatus> CodexRuntimeManager::all_statuses() const {
    return {status(RUNTIME_CODEX), status(RUNTIME_CODEX_PLUS)};
}
RuntimeStatus CodexRuntimeManager::ensure_started(std::optional<std::string_view> runtime,
                                                  const Environment&) const {
    return status(runtime);
}
bool CodexRuntimeManager::stop(std::optional<std::string_view>) const { return false; }
RuntimeStatus CodexRuntimeManager::restart(std::optional<std::string_view> runtime,
                                           const Environment&) const {
    return status(runtime);
}
std::string CodexRuntimeManager::codex_plus_executable() const { return {}; }
std::string CodexRuntimeManager::native_desktop_executable() const { return {}; }
std::string CodexRuntimeManager::codex_cli_executable() { return {}; }

}  // namespace qm
