#pragma once

// Making a folder the current project: the same steps whether the desktop's folder chooser or
// a remote path asks for it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"

namespace qm {

inline constexpr std::string_view INVALID_WORKSPACE_MESSAGE = "请选择一个有效的项目文件夹。";

struct WorkspaceChoice {
    std::string workspace;  // the folder as stored: absolute, links resolved
    // Set when the record changed but could not be written: the file is a change behind.
    std::optional<std::string> save_error;
};

// Resolves `selected` (home, `..` and links, as the folder check does), makes it the `workspace`
// setting, adds it to `allowed_workspaces` unless it is there already, and saves. Both fields
// change under one hold of the record's lock, so no reader sees the folder without its
// allow-list entry. Throws std::invalid_argument(INVALID_WORKSPACE_MESSAGE) when `selected`
// names no folder; nothing changes then.
WorkspaceChoice choose_workspace(AppSettings& settings, std::string_view selected);

// Appends `folder` to the list unless an entry names the same folder (written the same or
// another way: a trailing slash, a link); the list keeps its order. True when appended. The
// caller holds the settings lock when `allowed` is the record's list.
bool allow_workspace(std::vector<std::string>& allowed, const std::string& folder);

}  // namespace qm
