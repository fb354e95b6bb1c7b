#pragma once

// What a Codex runtime is, where its data lives, and starting, stopping and watching it.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"

namespace qm {

inline constexpr const char* RUNTIME_CODEX = "codex";
inline constexpr const char* RUNTIME_CODEX_PLUS = "codex_plus";
inline const std::vector<std::string> SUPPORTED_RUNTIMES{RUNTIME_CODEX, RUNTIME_CODEX_PLUS};

using Environment = platform::Environment;

// Throws std::invalid_argument("不支持的 Codex 运行方式") for anything it cannot map.
std::string normalize_runtime(std::optional<std::string_view> value);
std::string runtime_label(std::optional<std::string_view> runtime);
std::filesystem::path codex_home(std::optional<std::string_view> runtime = RUNTIME_CODEX);

struct RuntimeStatus {
    std::string runtime;
    std::string label;
    bool available = false;
    bool running = false;
    std::string executable;
    std::string codex_home;
    bool shares_native_data = false;
    std::string detail;

    nlohmann::ordered_json as_dict() const;
};

// Holds no state: every answer is worked out afresh, so any thread may call it.
class CodexRuntimeManager {
public:
    CodexRuntimeManager() = default;
    virtual ~CodexRuntimeManager() = default;

    RuntimeStatus status(std::optional<std::string_view> runtime) const;
    std::vector<RuntimeStatus> all_statuses() const;

    // The program's environment with CODEX_HOME for the runtime; non-empty extras win.
    Environment environment(std::optional<std::string_view> runtime,
                            const Environment& extra = {}) const;

    RuntimeStatus ensure_started(std::optional<std::string_view> runtime,
                                 const Environment& extra = {}) const;
    bool stop(std::optional<std::string_view> runtime) const;
    RuntimeStatus restart(std::optional<std::string_view> runtime,
                          const Environment& extra = {}) const;

    std::string codex_plus_executable() const;
    std::string native_desktop_executable() const;
    static std::string codex_cli_executable();
};

}  // namespace qm
