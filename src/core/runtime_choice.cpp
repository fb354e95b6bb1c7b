/*
 * Carries out the window's runtime, model and Chinese-mode choices, and restarts or stops a
 * runtime. Each setter changes its field while holding the settings lock and releases the lock
 * before saving. It saves through try_save, so a failed write comes back as a message instead of
 * an exception. Only then does it tell the service, and the in-memory choice stands whether or not
 * the save worked.
 */
#include "core/runtime_choice.h"

#include <exception>
#include <stdexcept>

namespace qm {
namespace {

// Turns any exception from save into its message; nullopt means the file was written.
std::optional<std::string> try_save(const AppSettings& settings) {
    try {
        settings.save();
        return std::nullopt;
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
}

}  // namespace

// Normalises the stored name in place; any name normalize_runtime rejects becomes RUNTIME_CODEX.
void use_supported_runtime(AppSettings& settings) {
    auto lock = settings.lock();
    try {
        settings.codex_runtime = normalize_runtime(settings.codex_runtime);
    } catch (const std::invalid_argument&) {
        settings.codex_runtime = RUNTIME_CODEX;
    }
}

RuntimeSwitch switch_runtime(AppSettings& settings, CodexService& service,
                             std::string_view requested) {
    RuntimeSwitch result;
    // An unsupported name throws here, before anything has changed.
    result.runtime = normalize_runtime(requested);
    if (result.runtime == RUNTIME_CODEX_PLUS) {
        bool available = false;
        try {
            available = service.runtime_manager().status(result.runtime).available;
        } catch (const std::exception&) {
            // A status that cannot be taken finds nothing installed.
        }
        if (!available) {
            result.reason = std::string(CODEX_PLUS_MISSING_MESSAGE);
            return result;
        }
    }
    {
        auto lock = settings.lock();
        settings.codex_runtime = result.runtime;
    }
    // A failed save does not undo or stop the switch; the error is only reported.
    result.save_error = try_save(settings);
    service.set_runtime(result.runtime);
    result.switched = true;
    return result;
}

std::optional<std::string> apply_model(AppSettings& settings, CodexService& service,
                                       const std::string& model) {
    {
        auto lock = settings.lock();
        settings.codex_model = model;
    }
    std::optional<std::string> save_error = try_save(settings);
    service.set_model(model);
    return save_error;
}

ChineseModeSwitch toggle_chinese_mode(AppSettings& settings, CodexService& service) {
    ChineseModeSwitch result;
    {
        auto lock = settings.lock();
        // Inverting and reading back under one lock makes `enabled` the value this call produced.
        settings.chinese_mode = !settings.chinese_mode;
        result.enabled = settings.chinese_mode;
    }
    result.save_error = try_save(settings);
    service.set_chinese_mode(result.enabled);
    return result;
}

// Any action other than RUNTIME_ACTION_RESTART is handled as a stop.
RuntimeActionResult perform_runtime_action(const CodexRuntimeManager& manager,
                                           std::string_view action, const std::string& runtime,
                                           const Environment& environment) {
    try {
        if (action == RUNTIME_ACTION_RESTART) {
            return {true, manager.restart(runtime, environment).detail};
        }
        // stop's result doubles as `ok` and picks between the two fixed messages.
        const bool stopped = manager.stop(runtime);
        return {stopped, stopped ? "已经停止" : "当前没有运行中的窗口"};
    } catch (const std::exception& error) {
        return {false, error.what()};
    } catch (...) {
        // A non-standard exception carries no text, so the message is empty.
        return {false, ""};
    }
}

}  // namespace qm
