#pragma once

// What a Codex runtime is, where its data lives, and starting, stopping and watching it.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codex_locator.h"
#include "platform/process.h"
#include "platform/process_table.h"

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

// Fixed names, ports and flags of the outside programs.
inline constexpr const char* CODEX_PLUS_PROCESS_NAME = "codex-plus-plus.exe";
inline constexpr const char* DESKTOP_PROCESS_NAME = "chatgpt.exe";
inline constexpr const char* DESKTOP_EXECUTABLE_NAME = "ChatGPT.exe";
inline constexpr const char* DESKTOP_PACKAGE_MARKER = "openai.codex_";
inline constexpr int CODEX_DEBUG_PORT = 9229;
inline constexpr int CODEX_PLUS_HELPER_PORT = 57321;

// Ports, waits and search folders. The defaults are the real ones; tests shorten the waits
// and point the searches at temporary folders.
struct RuntimeManagerOptions {
    int debug_port = CODEX_DEBUG_PORT;
    int helper_port = CODEX_PLUS_HELPER_PORT;
    std::chrono::milliseconds port_probe_timeout{200};
    std::chrono::milliseconds port_timeout{8000};   // debug port open after the app's start
    std::chrono::milliseconds start_timeout{8000};  // runtime running after its launch
    std::chrono::milliseconds poll_interval{200};
    std::chrono::milliseconds restart_pause{800};
    std::chrono::milliseconds exit_wait{3000};              // the process itself
    std::chrono::milliseconds descendants_exit_wait{2000};  // the processes it started

    // Where to look when unset below: only absolute paths are ever searched, so a place that
    // would depend on the current folder (an unset variable, a drive letter where there are
    // none) is skipped.
    // Codex++ install places tried last; unset: F:/codex++, LOCALAPPDATA/Programs/Codex++,
    // PROGRAMFILES/Codex++.
    std::optional<std::vector<std::filesystem::path>> codex_plus_candidates;
    // The app store's package folder and the command-line tool's places.
    CodexLocations codex_locations;
};

// Holds no state: every answer is worked out afresh, so any thread may call it.
class CodexRuntimeManager {
  public:
    CodexRuntimeManager() = default;
    explicit CodexRuntimeManager(RuntimeManagerOptions options) : options_(std::move(options)) {}
    virtual ~CodexRuntimeManager() = default;

    RuntimeStatus status(std::optional<std::string_view> runtime) const;
    std::vector<RuntimeStatus> all_statuses() const;

    // The program's environment with CODEX_HOME for the runtime; non-empty extras win.
    Environment environment(std::optional<std::string_view> runtime,
                            const Environment& extra = {}) const;

    // Starts the runtime unless it runs and waits until it does. Throws std::runtime_error
    // with the user's sentence; blocks for up to the port and start waits together.
    RuntimeStatus ensure_started(std::optional<std::string_view> runtime,
                                 const Environment& extra = {}) const;
    // True when at least one process was ended.
    bool stop(std::optional<std::string_view> runtime) const;
    RuntimeStatus restart(std::optional<std::string_view> runtime,
                          const Environment& extra = {}) const;

    std::string codex_plus_executable() const;
    std::string native_desktop_executable() const;
    static std::string codex_cli_executable();

    const RuntimeManagerOptions& options() const { return options_; }

  protected:
    void _start_native(const Environment& extra, bool debug) const;
    void _start_codex_plus(const Environment& extra) const;
    RuntimeStatus _wait_for_running(const std::string& runtime) const;
    void _wait_for_port(int port) const;
    bool _port_open(int port) const;
    std::vector<platform::ProcessInfo> _native_processes() const;
    // The desktop app's executable, with `running` the app's processes as just listed.
    std::string _native_desktop_executable(const std::vector<platform::ProcessInfo>& running) const;
    std::vector<platform::ProcessInfo> _matching_processes(std::string_view name,
                                                           std::string_view executable) const;
    bool _terminate_process(const platform::ProcessInfo& process) const;
    std::vector<std::filesystem::path> _codex_plus_registry_candidates() const;

  private:
    RuntimeManagerOptions options_;
};

}  // namespace qm
