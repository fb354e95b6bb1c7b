#pragma once

// Where the Codex command-line tool is. One search with the stages each caller needs: the task
// service's command for a run, the runtime manager's test of whether Codex is installed, the
// configuration manager's path for the connection dialog.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.h"

namespace qm {

// Folder names of the Codex desktop app's app store packages begin with this.
inline constexpr const char* CODEX_PACKAGE_PREFIX = "OpenAI.Codex_";

// Passed to Codex when it runs from npm's install.
inline constexpr std::string_view CONTEXT_WINDOW_OVERRIDE = "model_context_window=30000000";

// The folders searched. Tests point them at temporary folders.
struct CodexLocations {
    // The app store and npm stages of a task's command run on Windows only.
    bool windows_stages = platform::is_windows();
    // Only searched when absolute, so a place that would depend on the current folder (a
    // drive letter where there are none) is skipped.
    std::filesystem::path windows_apps = "C:/Program Files/WindowsApps";
    std::optional<std::filesystem::path> local_app_data;    // platform default when absent
    std::optional<std::filesystem::path> roaming_app_data;  // platform default when absent
    std::optional<std::string> search_path;                 // PATH when absent
};

struct CodexCommand {
    std::optional<std::filesystem::path> executable;
    std::vector<std::string> prefix_args;
};

// Holds only its folders; every answer is worked out afresh, so any thread may ask.
class CodexLocator {
  public:
    explicit CodexLocator(CodexLocations locations = {}) : locations_(std::move(locations)) {}

    // A task's command. On Windows the first stage that yields one: the app store's copy,
    // the npm install run by Node, the search path. Elsewhere `codex` on the search path.
    // No executable when none is found.
    CodexCommand task_command() const;

    // The app store package's codex.exe (the package folder whose name sorts last in plain
    // text order), copied with its modification time into the program's runtime folder unless
    // the copy there has the same size and time. The copy's path; nullopt when no package
    // holds one or the copy cannot be made.
    std::optional<std::filesystem::path> installed_copy() const;

    // Node with npm's codex.js and the context-window override; nullopt unless both exist.
    std::optional<CodexCommand> npm_command() const;

    // The first of codex.cmd, codex.exe, codex on the search path.
    std::optional<std::filesystem::path> on_search_path() const;

    // The tool whose presence makes Codex count as installed: the newest `*/codex.exe` that
    // the desktop app keeps below LOCALAPPDATA/OpenAI/Codex/bin, else the search path.
    std::optional<std::filesystem::path> cli_executable() const;

    // The program's own copy (installed_copy's target) when it exists, else the search path.
    std::optional<std::filesystem::path> private_copy_or_search_path() const;

    // codex.exe in the folder QuenmoralAI/runtime of the local application-data folder.
    std::filesystem::path private_copy() const;

    // `relative` inside the app store's Codex package folders (names beginning with
    // CODEX_PACKAGE_PREFIX, letter case ignored) that hold it as a file, from the folder whose name
    // sorts last in plain text order, not by version number.
    std::optional<std::filesystem::path> newest_package_file(
        const std::filesystem::path& relative) const;

    const CodexLocations& locations() const { return locations_; }

  private:
    std::filesystem::path local_app_data() const;
    std::filesystem::path roaming_app_data() const;
    std::optional<std::filesystem::path> find(const char* name) const;

    CodexLocations locations_;
};

}  // namespace qm
