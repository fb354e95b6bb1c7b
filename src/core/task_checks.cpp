/*
 * Applies a task's checks in order, the folder first and then the optional wording. It returns the
 * first refusal with its reason, or the normalised folder when every check passes.
 */
#include "core/task_checks.h"

#include "core/security.h"

namespace qm {

TaskCheck check_task(std::string_view workspace, const std::vector<std::string>& allowed,
                     std::string_view prompt, bool check_wording) {
    // Left as it is, the result means no refusal, an empty reason and an empty folder.
    TaskCheck check;
    const SafetyDecision folder = validate_workspace(workspace, allowed);
    // On a folder refusal the wording is never examined.
    if (!folder.allowed) {
        check.refusal = TaskRefusal::folder;
        check.reason = folder.reason;
        return check;
    }
    if (check_wording) {
        const SafetyDecision wording = inspect_remote_prompt(prompt);
        if (!wording.allowed) {
            check.refusal = TaskRefusal::wording;
            check.reason = wording.reason;
            return check;
        }
    }
    // An admitted folder always normalises; the fallback only keeps the type total.
    check.workspace = normalize_workspace(workspace).value_or(std::string(workspace));
    return check;
}

TaskCheck check_task(const WindowState& state, std::string_view prompt) {
    return check_task(state.workspace, state.allowed_workspaces, prompt, state.safe_mode_enabled);
}

}  // namespace qm
