/*
 * Finds the Codex command-line tool by searching the folders held in the locator's CodexLocations,
 * falling back to the platform's application-data folders and PATH where those are absent.
 * task_command chains stages that each return on their first hit: on Windows, the app store
 * package's codex.exe copied into the program's runtime folder, then Node running npm's codex.js,
 * then the search path; elsewhere only `codex` on the search path. cli_executable prefers the
 * desktop app's bundled copy with the newest modification time, and private_copy_or_search_path
 * only checks for the copy that installed_copy keeps up to date. Filesystem errors in this file go
 * through error codes or are caught, so a failed lookup yields nullopt instead of throwing.
 */
#include "core/codex_locator.h"

#include <algorithm>
#include <system_error>

#include "core/text.h"
#include "platform/file_copy.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/utf8_path.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// An empty path is rejected before the filesystem is asked, and any error such as a missing file
// or a denied permission counts as not a file because the error code is dropped.
bool is_file(const fs::path& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

}  // namespace

fs::path CodexLocator::local_app_data() const {
    return locations_.local_app_data ? *locations_.local_app_data : platform::local_app_data_dir();
}

fs::path CodexLocator::roaming_app_data() const {
    return locations_.roaming_app_data ? *locations_.roaming_app_data
                                       : platform::roaming_app_data_dir();
}

// When search_path is absent, the platform search falls back to PATH.
std::optional<fs::path> CodexLocator::find(const char* name) const {
    return platform::find_executable(name, locations_.search_path);
}

CodexCommand CodexLocator::task_command() const {
    if (!locations_.windows_stages) {
        return CodexCommand{find("codex"), {}};
    }
    // A copy that cannot be made also returns nullopt here, so a failed copy falls through to the
    // npm stage.
    if (auto installed = installed_copy()) {
        return CodexCommand{std::move(installed), {}};
    }
    if (auto npm = npm_command()) {
        return std::move(*npm);
    }
    // The executable may still be nullopt, which tells the caller that no stage found Codex.
    return CodexCommand{on_search_path(), {}};
}

std::optional<fs::path> CodexLocator::newest_package_file(const fs::path& relative) const {
    const fs::path& packages = locations_.windows_apps;
    // The default "C:/Program Files/WindowsApps" has no root on POSIX systems and so is relative
    // there, which makes this search return nullopt.
    if (!packages.is_absolute()) {
        return std::nullopt;
    }
    std::string best_folder;
    std::optional<fs::path> best;
    // The prefix is lowered once and each folder name is lowered per entry, so "openai.codex_..."
    // also matches; rfind(prefix, 0) == 0 is a starts-with test.
    const std::string prefix = text::to_lower_ascii(CODEX_PACKAGE_PREFIX);
    std::error_code ec;
    // A folder that is missing sets ec at construction, so the loop never runs; an error partway
    // through stops the loop and keeps the best folder found so far.
    for (fs::directory_iterator it(packages, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string folder = platform::path_to_utf8(it->path().filename());
        if (text::to_lower_ascii(folder).rfind(prefix, 0) != 0) {
            continue;
        }
        fs::path candidate = it->path() / relative;
        // Plain text order of the folder names, so version 9 beats version 10.
        if (is_file(candidate) && (!best || folder > best_folder)) {
            best_folder = folder;
            best = std::move(candidate);
        }
    }
    return best;
}

fs::path CodexLocator::private_copy() const {
    return local_app_data() / "QuenmoralAI" / "runtime" / "codex.exe";
}

std::optional<fs::path> CodexLocator::installed_copy() const {
    const std::optional<fs::path> source =
        newest_package_file(fs::path("app") / "resources" / "codex.exe");
    if (!source) {
        return std::nullopt;
    }
    const fs::path target = private_copy();
    std::error_code ec;
    // An existing folder is not an error; only a failure to create one gives up.
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
        return std::nullopt;
    }
    // If the source's time or size cannot be read, no copy is returned, even when an older copy
    // already sits at the target.
    const auto source_time = fs::last_write_time(*source, ec);
    if (ec) {
        return std::nullopt;
    }
    const auto source_size = fs::file_size(*source, ec);
    if (ec) {
        return std::nullopt;
    }
    // Copied again only when the package's file differs in size or time (to the nanosecond).
    std::error_code target_ec;
    // Each target read is followed by a check of target_ec, so a failed read never counts as a
    // match; any mismatch or error leads to a fresh copy.
    const bool fresh = is_file(target) && fs::file_size(target, target_ec) == source_size &&
                       !target_ec && fs::last_write_time(target, target_ec) == source_time &&
                       !target_ec;
    if (!fresh) {
        try {
            // The copy keeps the source's times, so the next call finds it fresh and skips
            // copying.
            platform::copy_file_with_times(*source, target);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return target;
}

std::optional<CodexCommand> CodexLocator::npm_command() const {
    const fs::path script =
        roaming_app_data() / "npm" / "node_modules" / "@openai" / "codex" / "bin" / "codex.js";
    if (!is_file(script)) {
        return std::nullopt;
    }
    // node.exe is tried before plain node.
    std::optional<fs::path> node = find("node.exe");
    if (!node) {
        node = find("node");
    }
    if (!node) {
        return std::nullopt;
    }
    // The arguments come before the task's own arguments: the script path as UTF-8, then "-c" with
    // the context-window override.
    return CodexCommand{
        std::move(node),
        {platform::path_to_utf8(script), "-c", std::string(CONTEXT_WINDOW_OVERRIDE)}};
}

std::optional<fs::path> CodexLocator::on_search_path() const {
    // The names are tried in this order and the first hit wins, so codex.cmd is chosen over
    // codex.exe when both are on the path.
    for (const char* name : {"codex.cmd", "codex.exe", "codex"}) {
        if (auto found = find(name)) {
            return found;
        }
    }
    return std::nullopt;
}

std::optional<fs::path> CodexLocator::cli_executable() const {
    // The desktop app keeps one folder per bundled version; the newest file is the one in use.
    const fs::path bin_dir = local_app_data() / "OpenAI" / "Codex" / "bin";
    std::error_code ec;
    // As with the package folder, a relative bin folder is skipped so that the result never
    // depends on the current folder.
    if (bin_dir.is_absolute() && fs::is_directory(bin_dir, ec)) {
        std::optional<fs::path> newest;
        fs::file_time_type newest_time{};
        for (fs::directory_iterator it(bin_dir, ec), end; !ec && it != end; it.increment(ec)) {
            fs::path candidate = it->path() / "codex.exe";
            if (!is_file(candidate)) {
                continue;
            }
            std::error_code time_error;
            const auto modified = fs::last_write_time(candidate, time_error);
            if (time_error) {
                continue;
            }
            // Newest by modification time; on equal times the path that sorts later wins, so the
            // result does not depend on iteration order (with equal times, bin/2.0/codex.exe beats
            // bin/1.0/codex.exe).
            if (!newest || modified > newest_time ||
                (modified == newest_time && candidate > *newest)) {
                newest = std::move(candidate);
                newest_time = modified;
            }
        }
        // When no subfolder holds a readable codex.exe, the search path is used instead.
        if (newest) {
            return newest;
        }
    }
    return on_search_path();
}

std::optional<fs::path> CodexLocator::private_copy_or_search_path() const {
    // Only checks the copy; it is never created here.
    fs::path copy = private_copy();
    if (is_file(copy)) {
        return copy;
    }
    return on_search_path();
}

}  // namespace qm
