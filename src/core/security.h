#pragma once

// The two checks every task from outside the window passes before it reaches Codex: its
// project folder must lie on the allow-list, and its wording must hold no high-risk phrase.
// Both are pure: no state, nothing written, callable from any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

struct SafetyDecision {
    bool allowed = false;
    // A sentence for the user when refused; empty when allowed.
    std::string reason;

    bool operator==(const SafetyDecision&) const = default;
};

// Checked in this order; the first phrase found is the one reported.
inline constexpr std::array<std::string_view, 10> HIGH_RISK_TERMS{
    "删除所有",         "清空磁盘", "格式化",   "rm -rf",   "Remove-Item -Recurse",
    "git push --force", "强制推送", "上传密钥", "读取密码", "关闭防火墙",
};

inline constexpr std::string_view WORKSPACE_NOT_ALLOWED_REASON = "项目目录不在安全白名单中";

// How folder names compare. Windows file systems ignore letter case; Linux ones do not, and
// folding case there would admit folders that are not on the list.
enum class PathCase { Sensitive, Insensitive };

// How the system the program runs on compares them.
PathCase native_path_case();

// The folder a path names, as validate_workspace compares it: leading ~ made the home folder,
// made absolute against the current folder, `.`/`..` collapsed, symbolic links resolved as far
// as the path exists. nullopt when it names none (empty, a NUL inside, a link loop). Running a
// task in this path rather than the raw text keeps what was checked and what is used the same.
std::optional<std::string> normalize_workspace(std::string_view workspace);

// Admits `workspace` when, both sides taken through normalize_workspace, it equals an allowed
// entry or lies below one, comparing whole path components. Entries that name no folder
// (empty ones included) admit nothing; a workspace that names none is refused.
SafetyDecision validate_workspace(std::string_view workspace,
                                  const std::vector<std::string>& allowed_workspaces,
                                  PathCase path_case = native_path_case());

// Refuses a prompt that holds one of HIGH_RISK_TERMS as a plain substring, ignoring the case of
// Latin letters.
SafetyDecision inspect_remote_prompt(std::string_view prompt);

}  // namespace qm
