#pragma once

// The checks a task passes before it reaches the task service, as its source applies them: the
// folder always, then the wording when the source asks for it (the desktop and the chat
// channels only while safe mode is on; the gateway always).

#include <string>
#include <string_view>
#include <vector>

#include "core/window_state.h"

namespace qm {

enum class TaskRefusal { none, folder, wording };

struct TaskCheck {
    TaskRefusal refusal = TaskRefusal::none;
    std::string reason;     // the user's sentence when refused
    std::string workspace;  // the folder to run in: the one checked, resolved
    bool allowed() const { return refusal == TaskRefusal::none; }
};

// A refused folder wins over refused wording. The folder to run in is the checked one as
// normalize_workspace gives it, so what was checked and where Codex runs stay the same.
TaskCheck check_task(std::string_view workspace, const std::vector<std::string>& allowed,
                     std::string_view prompt, bool check_wording);

// The window's current folder against its allow-list, the wording while safe mode is on.
TaskCheck check_task(const WindowState& state, std::string_view prompt);

}  // namespace qm
