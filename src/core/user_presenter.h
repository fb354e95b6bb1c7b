#pragma once

// Turns Codex's answers and technical failures into short plain Chinese for the user.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace qm {

// Lower-case marker → message; the first marker found in a failure text wins.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> TECHNICAL_ERRORS{{
    {"unexpected argument", "任务启动方式需要更新，请重新启动QuenmoralAI后再试。"},
    {"not a valid win32 application", "Codex 启动失败，请在QuenmoralAI里重新连接 Codex。"},
    {"winerror 193", "Codex 启动失败，请在QuenmoralAI里重新连接 Codex。"},
    {"not found", "没有找到需要的程序或文件，请检查项目是否仍在原位置。"},
    {"no such file", "项目文件夹已经移动或删除，请重新选择项目。"},
    {"permission denied", "当前账号没有操作权限，请重新登录或联系管理员。"},
    {"timed out", "本次处理等待时间过长，请稍后重试。"},
    {"timeout", "本次处理等待时间过长，请稍后重试。"},
    {"connection", "当前网络连接不稳定，请稍后重试。"},
}};

inline constexpr std::string_view GENERIC_FAILURE_MESSAGE =
    "这次任务没有完成，请稍后重试。问题持续出现时，可在QuenmoralAI桌面端点击“重新连接”。";
inline constexpr std::string_view CODE_BLOCK_REPLACEMENT =
    "\n已完成相关代码处理，具体修改已保存在项目文件中。\n";
inline constexpr std::string_view EMPTY_RESULT_MESSAGE = "任务已完成，修改内容已经保存在项目中。";
inline constexpr std::string_view CUT_RESULT_TAIL = "\n\n其余详细内容已保存在项目中。";
inline constexpr std::string_view EMPTY_TITLE = "新任务";

std::string friendly_error(std::string_view value);
// An answer with its code blocks and tool noise taken out, blank runs shortened, trimmed; empty
// when nothing is left. friendly_result words this; progress steps show it too.
std::string clean_result_text(std::string_view value);
std::string friendly_result(std::string_view value, bool failed = false, std::size_t limit = 1200);
std::string task_title(std::string_view prompt, std::size_t limit = 42);

}  // namespace qm
