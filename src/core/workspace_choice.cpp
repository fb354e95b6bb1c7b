/*
 * Resolves a chosen folder, makes it the current workspace, appends it to the allow-list under the
 * settings lock and saves. A save failure is returned in the result rather than thrown.
 */
#include "core/workspace_choice.h"

#include <algorithm>
#include <stdexcept>

#include "core/security.h"

namespace qm {

bool allow_workspace(std::vector<std::string>& allowed, const std::string& folder) {
    const std::optional<std::string> wanted = normalize_workspace(folder);
    const bool present = std::any_of(allowed.begin(), allowed.end(), [&](const auto& entry) {
        // An entry matches when written identically or when both sides normalise to the same
        // folder; when either side fails to normalise, only an exact textual match counts.
        return entry == folder || (wanted && normalize_workspace(entry) == wanted);
    });
    if (!present) {
        allowed.push_back(folder);
    }
    return !present;
}

WorkspaceChoice choose_workspace(AppSettings& settings, std::string_view selected) {
    const std::optional<std::string> resolved = normalize_workspace(selected);
    if (!resolved) {
        throw std::invalid_argument(std::string(INVALID_WORKSPACE_MESSAGE));
    }
    WorkspaceChoice choice;
    choice.workspace = *resolved;
    auto lock = settings.lock();
    settings.workspace = *resolved;
    allow_workspace(settings.allowed_workspaces, *resolved);
    try {
        // The lock is still held while saving; if saving throws, the in-memory change stays and
        // the message goes into save_error.
        settings.save();
    } catch (const std::exception& error) {
        choice.save_error = error.what();
    }
    return choice;
}

}  // namespace qm
