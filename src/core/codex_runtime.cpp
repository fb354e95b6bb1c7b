/*
 * Names the two supported Codex runtimes, works out each one's data folder, and lets
 * CodexRuntimeManager report, start, stop and restart them. Every public entry first passes its
 * runtime through normalize_runtime, which maps aliases to RUNTIME_CODEX or RUNTIME_CODEX_PLUS and
 * throws std::invalid_argument for anything else. status finds the executable and the matching
 * processes; ensure_started launches only when status says the runtime is installed but not
 * running, then polls status until it is running or start_timeout passes. Codex++ is started only
 * once the native desktop app listens on the debug port, so the native app is first launched with
 * remote debugging when that port is closed. Launched processes get the current environment with
 * CODEX_HOME set to the runtime's folder.
 */
#include "core/codex_runtime.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/text.h"
#include "platform/installed_programs.h"
#include "platform/paths.h"
#include "platform/tcp_probe.h"
#include "platform/utf8_path.h"

namespace qm {

namespace {
constexpr const char* UNSUPPORTED_RUNTIME = "不支持的 Codex 运行方式";
}

std::string normalize_runtime(std::optional<std::string_view> value) {
    // An absent or empty value means the native runtime.
    if (!value || value->empty()) {
        return RUNTIME_CODEX;
    }
    // Trimming and lowering come before the replacements, so " Codex-Native " becomes
    // "codex_native" and is then mapped to RUNTIME_CODEX.
    std::string id = text::to_lower_ascii(text::trim(*value));
    id = text::replace_all(id, "++", "_plus");
    id = text::replace_all(id, "-", "_");
    if (id == "native" || id == "official" || id == "codex_native") {
        id = RUNTIME_CODEX;
    } else if (id == "codexplus" || id == "plus") {
        id = RUNTIME_CODEX_PLUS;
    }
    // Whatever is still neither id throws, so every caller that passes user input can throw
    // std::invalid_argument.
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
    // Precedence: the runtime's own variable, then CODEX_HOME, then ~/.codex. With only CODEX_HOME
    // set, both runtimes resolve to the same folder.
    const char* own = id == RUNTIME_CODEX_PLUS ? "CODEX_PLUS_CODEX_HOME" : "QUENMORAL_CODEX_HOME";
    std::string value = platform::get_env(own).value_or("");
    if (value.empty()) {
        value = platform::get_env("CODEX_HOME").value_or("");
    }
    if (value.empty()) {
        return platform::home_dir() / ".codex";
    }
    // Only "~" alone or followed by a slash or backslash is expanded: "~/work/codex" becomes
    // home/work/codex, while "~user" is taken literally.
    if (value == "~") {
        return platform::home_dir();
    }
    if (value.rfind("~/", 0) == 0 || value.rfind("~\\", 0) == 0) {
        return platform::home_dir() / platform::utf8_to_path(value.substr(2));
    }
    // Any other value is used as given, including a relative one.
    return platform::utf8_to_path(value);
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
    // CODEX_HOME is always replaced with the resolved folder; extra is applied afterwards, so a
    // non-empty extra CODEX_HOME overrides it, while extra entries with empty values never
    // overwrite inherited variables.
    env["CODEX_HOME"] = platform::path_to_utf8(codex_home(runtime));
    for (const auto& [key, value] : extra) {
        if (!value.empty()) {
            env[key] = value;
        }
    }
    return env;
}

namespace {

using Clock = std::chrono::steady_clock;

bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_regular_file(path, ec);
}

// Paths that arrive as text: variables and the process table.
bool is_file(const std::string& path) {
    // An empty string becomes an empty path and so is never a file.
    return is_file(platform::utf8_to_path(path));
}

// Candidates must name a place of their own; a relative one would depend on where the
// program happens to run.
bool is_usable_candidate(const std::filesystem::path& path) {
    return path.is_absolute() && is_file(path);
}

std::vector<std::filesystem::path> default_codex_plus_candidates() {
    const std::string program_files = platform::get_env("PROGRAMFILES").value_or("");
    // When PROGRAMFILES is unset, the last candidate becomes the relative path Codex++/..., which
    // is_usable_candidate rejects.
    return {std::filesystem::path("F:/codex++/codex-plus-plus.exe"),
            platform::local_app_data_dir() / "Programs" / "Codex++" / CODEX_PLUS_PROCESS_NAME,
            platform::utf8_to_path(program_files) / "Codex++" / CODEX_PLUS_PROCESS_NAME};
}

std::string joined_lower(const std::vector<std::string>& parts) {
    return text::to_lower_ascii(text::join(parts, " "));
}

// Sleeps for the interval or for the time left, whichever is shorter: with a 500 ms interval and
// 200 ms left, it sleeps 200 ms; past the deadline it returns at once.
void sleep_until_next_try(Clock::time_point deadline, std::chrono::milliseconds interval) {
    const auto now = Clock::now();
    if (now < deadline) {
        std::this_thread::sleep_for(std::min<Clock::duration>(interval, deadline - now));
    }
}

std::string codex_plus_detail(const RuntimeStatus& s) {
    // Codex++ is reported as not installed whenever no executable was found, even if a matching
    // process is running.
    if (!s.available) {
        return "未安装 Codex++";
    }
    return s.running ? "Codex++ 增强层正在运行" : "已安装，当前未运行";
}

std::string codex_detail(const RuntimeStatus& s) {
    // For the native app, running is checked first, because processes can be found while no
    // executable path is known.
    if (s.running) {
        return "Codex 正在运行";
    }
    return s.available ? "已安装，当前未运行" : "未安装 Codex";
}

// CODEX_DESKTOP_PATH when it names a file, else empty.
std::string configured_desktop_executable() {
    std::string configured = platform::get_env("CODEX_DESKTOP_PATH").value_or("");
    return is_file(configured) ? configured : std::string();
}

}  // namespace

RuntimeStatus CodexRuntimeManager::status(std::optional<std::string_view> runtime) const {
    RuntimeStatus s;
    s.runtime = normalize_runtime(runtime);
    s.label = runtime_label(s.runtime);
    s.codex_home = platform::path_to_utf8(codex_home(s.runtime));
    if (s.runtime == RUNTIME_CODEX_PLUS) {
        s.executable = codex_plus_executable();
        // With an empty executable, processes are matched by name alone.
        s.running = !_matching_processes(CODEX_PLUS_PROCESS_NAME, s.executable).empty();
        s.available = !s.executable.empty();
        s.shares_native_data = true;
        s.detail = codex_plus_detail(s);
    } else {
        // One walk of the process table serves both questions (it runs every few seconds).
        const std::vector<platform::ProcessInfo> running = _native_processes();
        s.executable = _native_desktop_executable(running);
        s.running = !running.empty();
        // The native runtime counts as installed when either the desktop app or the command-line
        // tool is found.
        s.available = !s.executable.empty() ||
                      CodexLocator(options_.codex_locations).cli_executable().has_value();
        s.shares_native_data = false;
        s.detail = codex_detail(s);
    }
    return s;
}

std::vector<RuntimeStatus> CodexRuntimeManager::all_statuses() const {
    return {status(RUNTIME_CODEX), status(RUNTIME_CODEX_PLUS)};
}

RuntimeStatus CodexRuntimeManager::ensure_started(std::optional<std::string_view> runtime,
                                                  const Environment& extra) const {
    const std::string id = normalize_runtime(runtime);
    RuntimeStatus current = status(id);
    // A running runtime is returned as it is, without any launch.
    if (current.running) {
        return current;
    }
    if (!current.available) {
        // The detail text of a runtime that is not installed becomes the exception's message.
        throw std::runtime_error(current.detail);
    }
    if (id == RUNTIME_CODEX_PLUS) {
        _start_codex_plus(extra);
    } else {
        _start_native(extra, false);
    }
    // Throws if the runtime is not running before start_timeout.
    return _wait_for_running(id);
}

bool CodexRuntimeManager::stop(std::optional<std::string_view> runtime) const {
    const std::string id = normalize_runtime(runtime);
    const std::vector<platform::ProcessInfo> processes =
        id == RUNTIME_CODEX_PLUS
            ? _matching_processes(CODEX_PLUS_PROCESS_NAME, codex_plus_executable())
            : _native_processes();
    // True if at least one process was ended; false when none matched or none could be terminated.
    bool ended = false;
    for (const auto& process : processes) {
        if (_terminate_process(process)) {
            ended = true;
        }
    }
    return ended;
}

RuntimeStatus CodexRuntimeManager::restart(std::optional<std::string_view> runtime,
                                           const Environment& extra) const {
    const std::string id = normalize_runtime(runtime);
    stop(id);
    // stop's result is ignored, so restart also starts a runtime that was not running.
    std::this_thread::sleep_for(options_.restart_pause);
    return ensure_started(id, extra);
}

std::string CodexRuntimeManager::codex_plus_executable() const {
    const std::string configured = platform::get_env("CODEX_PLUS_PATH").value_or("");
    // Precedence: CODEX_PLUS_PATH, then a running Codex++ process's executable, then the
    // installed-program entries, then the candidate list. Configured candidates replace the
    // defaults entirely.
    if (is_file(configured)) {
        return configured;
    }
    for (const auto& process : platform::list_processes(false)) {
        if (platform::process_name_matches(process.name, CODEX_PLUS_PROCESS_NAME) &&
            is_file(process.executable)) {
            return process.executable;
        }
    }
    for (const auto& candidate : _codex_plus_registry_candidates()) {
        if (is_usable_candidate(candidate)) {
            return platform::path_to_utf8(candidate);
        }
    }
    for (const auto& candidate :
         options_.codex_plus_candidates.value_or(default_codex_plus_candidates())) {
        if (is_usable_candidate(candidate)) {
            return platform::path_to_utf8(candidate);
        }
    }
    return {};
}

std::string CodexRuntimeManager::native_desktop_executable() const {
    // A configured path needs no walk of the process table.
    const std::string configured = configured_desktop_executable();
    return configured.empty() ? _native_desktop_executable(_native_processes()) : configured;
}

std::string CodexRuntimeManager::_native_desktop_executable(
    const std::vector<platform::ProcessInfo>& running) const {
    // Checked again because status calls this directly with its own process list.
    if (std::string configured = configured_desktop_executable(); !configured.empty()) {
        return configured;
    }
    // The first running process whose executable is a readable file wins.
    for (const auto& process : running) {
        if (is_file(process.executable)) {
            return process.executable;
        }
    }
    // The app store keeps one folder per installed version.
    const auto packaged =
        CodexLocator(options_.codex_locations)
            .newest_package_file(std::filesystem::path("app") / DESKTOP_EXECUTABLE_NAME);
    return packaged ? platform::path_to_utf8(*packaged) : std::string();
}

std::string CodexRuntimeManager::codex_cli_executable() {
    const auto found = CodexLocator().cli_executable();
    return found ? platform::path_to_utf8(*found) : std::string();
}

void CodexRuntimeManager::_start_native(const Environment& extra, bool debug) const {
    const std::string executable = native_desktop_executable();
    if (executable.empty()) {
        throw std::runtime_error("未找到 Codex 桌面端");
    }
    platform::LaunchSpec spec;
    spec.executable = platform::utf8_to_path(executable);
    if (debug) {
        const std::string port = std::to_string(options_.debug_port);
        spec.arguments = {"--remote-debugging-port=" + port,
                          "--remote-allow-origins=http://127.0.0.1:" + port};
    }
    spec.environment = environment(RUNTIME_CODEX, extra);
    platform::launch_detached(spec);
}

void CodexRuntimeManager::_start_codex_plus(const Environment& extra) const {
    const std::string executable = codex_plus_executable();
    if (executable.empty()) {
        throw std::runtime_error("未找到 Codex++");
    }
    // An open port skips the native start. A native app that is running without that port makes
    // this throw instead of launching a second copy.
    if (!_port_open(options_.debug_port)) {
        if (!_native_processes().empty()) {
            throw std::runtime_error(
                "Codex 已打开但未启用 Codex++ 调试连接，请先使用QuenmoralAI重启 Codex++");
        }
        _start_native(extra, true);
        // Throws after port_timeout, so Codex++ is launched only once the port is open.
        _wait_for_port(options_.debug_port);
    }
    platform::LaunchSpec spec;
    spec.executable = platform::utf8_to_path(executable);
    spec.arguments = {"--debug-port", std::to_string(options_.debug_port), "--helper-port",
                      std::to_string(options_.helper_port)};
    spec.environment = environment(RUNTIME_CODEX_PLUS, extra);
    platform::launch_detached(spec);
}

RuntimeStatus CodexRuntimeManager::_wait_for_running(const std::string& runtime) const {
    const auto deadline = Clock::now() + options_.start_timeout;
    for (;;) {
        // status is checked at least once even with a zero timeout, and again after the last sleep
        // before the deadline is tested.
        RuntimeStatus current = status(runtime);
        if (current.running) {
            return current;
        }
        if (Clock::now() >= deadline) {
            break;
        }
        sleep_until_next_try(deadline, options_.poll_interval);
    }
    throw std::runtime_error(runtime_label(runtime) + " 启动超时");
}

void CodexRuntimeManager::_wait_for_port(int port) const {
    const auto deadline = Clock::now() + options_.port_timeout;
    for (;;) {
        if (_port_open(port)) {
            return;
        }
        if (Clock::now() >= deadline) {
            break;
        }
        sleep_until_next_try(deadline, options_.poll_interval);
    }
    throw std::runtime_error("Codex++ 调试连接启动超时");
}

bool CodexRuntimeManager::_port_open(int port) const {
    return platform::tcp_port_open("127.0.0.1", port, options_.port_probe_timeout);
}

std::vector<platform::ProcessInfo> CodexRuntimeManager::_native_processes() const {
    std::vector<platform::ProcessInfo> found;
    for (auto& process : platform::list_processes(true)) {
        if (!platform::process_name_matches(process.name, DESKTOP_PROCESS_NAME)) {
            continue;
        }
        // Other apps ship a ChatGPT.exe too; only the Codex package counts.
        if (text::contains(text::to_lower_ascii(process.executable), DESKTOP_PACKAGE_MARKER) ||
            text::contains(joined_lower(process.command_line), DESKTOP_PACKAGE_MARKER)) {
            found.push_back(std::move(process));
        }
    }
    return found;
}

std::vector<platform::ProcessInfo> CodexRuntimeManager::_matching_processes(
    std::string_view name, std::string_view executable) const {
    // With an empty wanted path, names alone decide; otherwise a process whose executable is
    // unknown or differs after normalization is left out.
    const std::string wanted = platform::normalize_executable_path(executable);
    std::vector<platform::ProcessInfo> found;
    for (auto& process : platform::list_processes(false)) {
        if (!platform::process_name_matches(process.name, name)) {
            continue;
        }
        if (!wanted.empty() && (process.executable.empty() || platform::normalize_executable_path(
                                                                  process.executable) != wanted)) {
            continue;
        }
        found.push_back(std::move(process));
    }
    return found;
}

bool CodexRuntimeManager::_terminate_process(const platform::ProcessInfo& process) const {
    // The tree is taken first: once the process is gone its children no longer point to it.
    const std::vector<platform::ProcessInfo> descendants = platform::descendant_processes(process);
    // When the parent cannot be terminated, its descendants are left alone and the call reports
    // false.
    if (platform::terminate_process(process) != platform::TerminateResult::terminated) {
        return false;
    }
    // The parent's exit is awaited before the children are ended, and only children that were
    // actually terminated are awaited.
    platform::wait_for_exit({process}, options_.exit_wait);
    std::vector<platform::ProcessInfo> ending;
    for (const auto& child : descendants) {
        if (platform::terminate_process(child) == platform::TerminateResult::terminated) {
            ending.push_back(child);
        }
    }
    platform::wait_for_exit(ending, options_.descendants_exit_wait);
    return true;
}

std::vector<std::filesystem::path> CodexRuntimeManager::_codex_plus_registry_candidates() const {
    std::vector<std::filesystem::path> candidates;
    for (const auto& folder : platform::installed_program_locations("Codex++")) {
        // Each installed location gets the process name appended; relative results are later
        // rejected by is_usable_candidate.
        candidates.push_back(folder / CODEX_PLUS_PROCESS_NAME);
    }
    return candidates;
}

}  // namespace qm
