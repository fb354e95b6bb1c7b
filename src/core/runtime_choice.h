#pragma once

// Choosing what tasks run with (runtime, model, Chinese mode) and restarting or stopping a
// runtime: each choice is stored, saved and handed to the task service in one place, for the
// window and for any later caller.

#include <optional>
#include <string>
#include <string_view>

#include "core/codex_runtime.h"
#include "core/codex_service.h"
#include "core/settings.h"

namespace qm {

inline constexpr std::string_view CODEX_PLUS_MISSING_MESSAGE =
    "这台电脑还没有安装 Codex++，请安装后再选择。";

// A stored runtime that is not supported runs as plain Codex. In memory only: the file is
// corrected by the next save.
void use_supported_runtime(AppSettings& settings);

struct RuntimeSwitch {
    bool switched = false;
    std::string runtime;  // the runtime asked for, normalised
    std::string reason;   // why not, when not switched
    // Set when the switch happened but could not be written: the file is a change behind.
    std::optional<std::string> save_error;
};

// Codex++ is taken only when it is installed; plain Codex always (its tasks report a missing
// Codex themselves). A switch stores and saves `codex_runtime` and tells the service, which
// forgets the conversations it continues. A refusal changes nothing. An unsupported name throws
// std::invalid_argument (normalize_runtime's).
RuntimeSwitch switch_runtime(AppSettings& settings, CodexService& service,
                             std::string_view requested);

// Stores and saves `codex_model` (empty: Codex's own default) and tells the service. Returns the
// save failure, if any; the choice holds in memory either way.
std::optional<std::string> apply_model(AppSettings& settings, CodexService& service,
                                       const std::string& model);

struct ChineseModeSwitch {
    bool enabled = false;
    std::optional<std::string> save_error;
};

// Inverts `chinese_mode`, saves, and tells the service.
ChineseModeSwitch toggle_chinese_mode(AppSettings& settings, CodexService& service);

inline constexpr const char* RUNTIME_ACTION_RESTART = "restart";
inline constexpr const char* RUNTIME_ACTION_STOP = "stop";

struct RuntimeActionResult {
    bool ok = false;
    std::string message;
};

// Restarts (with `environment` for the relaunched runtime) or stops `runtime`. Blocks for as
// long as the manager does, so it belongs on a thread of its own; never throws: a failure is
// a result that is not ok, with the failure's sentence.
RuntimeActionResult perform_runtime_action(const CodexRuntimeManager& manager,
                                           std::string_view action, const std::string& runtime,
                                           const Environment& environment);

}  // namespace qm
