#pragma once

// The cloud connector's operations that do not need the connection itself. Making a project
// folder is shared with the window's new-project dialog.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/settings.h"

namespace qm {

// Device names Windows reserves; refused as project names on every system, since projects
// move between systems.
inline constexpr std::array<std::string_view, 22> WINDOWS_RESERVED_PROJECT_NAMES{
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

// Folders named like this (compared in lower case) hold projects: new ones go inside them.
inline constexpr std::array<std::string_view, 4> PROJECT_CONTAINER_NAMES{"projects", "documents",
                                                                         "wordspace", "workspace"};

inline constexpr std::string_view PROJECT_NAME_REFUSED =
    "项目名称里不能有特殊符号，也不能使用 Windows 系统保留名称";
inline constexpr std::string_view PROJECT_LOCATION_UNAVAILABLE =
    "电脑端当前项目位置不可用，请先重新选择项目";
inline constexpr std::string_view PROJECT_NAME_UNSAFE = "项目名称不安全，请换一个名称";
inline constexpr std::string_view PROJECT_EXISTS = "已经有同名项目，请换一个名称";

// Makes a new, empty project folder beside the `workspace` setting (inside it when that is a
// container of projects), adds it to `allowed_workspaces` and saves the settings; returns its
// path. A refused name throws std::invalid_argument and an unusable `workspace` setting
// std::runtime_error, with the sentences above, and nothing changes; a folder that cannot be
// made, or a failed save after it was made, throws std::runtime_error with the system's text.
std::string _create_project_workspace(AppSettings& settings,
                                      std::optional<std::string_view> project_name);

}  // namespace qm
