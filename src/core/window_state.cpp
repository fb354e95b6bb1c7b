/*
 * Builds one snapshot: reads the atomic safe-mode switch, then copies the folder, allow-list and
 * runtime while holding the settings lock.
 */
#include "core/window_state.h"

namespace qm {

WindowState SharedWindowState::snapshot() const {
    WindowState state;
    state.safe_mode_enabled = safe_mode_enabled_.load();
    auto lock = settings_.lock();
    state.workspace = settings_.workspace;
    state.allowed_workspaces = settings_.allowed_workspaces;
    state.runtime = settings_.codex_runtime;
    return state;
}

}  // namespace qm
