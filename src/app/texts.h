#pragma once

// The window's interface languages and the texts that follow them. Only these texts change
// with the language; every other text of the program is Chinese.

#include <array>
#include <map>
#include <string>
#include <string_view>

namespace qm::app {

struct LanguageOption {
    std::string_view label;
    std::string_view code;
};

// In the order of the language selector.
inline constexpr std::array<LanguageOption, 6> LANGUAGE_OPTIONS{{
    {"简中", "zh-CN"},
    {"English", "en"},
    {"Français", "fr"},
    {"Русский", "ru"},
    {"日本語", "ja"},
    {"Tiếng Việt", "vi"},
}};

inline constexpr std::string_view DEFAULT_LANGUAGE = "zh-CN";

using TextMap = std::map<std::string, std::string, std::less<>>;
using TextTable = std::map<std::string, TextMap, std::less<>>;
using TextValues = std::map<std::string, std::string, std::less<>>;

// Language code → key → text; every language carries the same keys. None of these texts
// names a system mechanism: the few that do are SYSTEM_TEXTS below, which differ by system.
const TextTable& TEXTS();

// The text of `key` in `language` (zh-CN when the table lacks that language), else the zh-CN
// text, else the key itself; "{name}" placeholders are filled from `values`.
std::string lookup_text(const TextTable& table, std::string_view language, std::string_view key,
                        const TextValues& values = {});

// "{name}" replaced by values[name]; unknown names stay as written.
std::string fill_placeholders(std::string_view text, const TextValues& values);

// Texts that name how the system does something (where secrets are protected, what starts the
// program). On Windows they read as written; elsewhere they name this system's own way, in the
// same style. Every other text of the program is the same on every system.
enum class SystemFamily { windows, other };

#ifdef _WIN32
inline constexpr SystemFamily THIS_SYSTEM = SystemFamily::windows;
#else
inline constexpr SystemFamily THIS_SYSTEM = SystemFamily::other;
#endif

struct SystemText {
    std::string_view key;
    std::string_view windows;
    std::string_view other;  // a per-user key file, an XDG autostart entry
};

inline constexpr std::array<SystemText, 2> SYSTEM_TEXTS{{
    {"secret_storage_note",
     "保存前会真实测试连接；失败时不会改动原配置。密钥使用 Windows 加密保存在本机。",
     "保存前会真实测试连接；失败时不会改动原配置。密钥使用用户密钥文件加密保存。"},
    {"start_with_system", "登录 Windows 后自动启动", "登录桌面后自动启动"},
}};

// The text of `key` for `system`; the key itself when the table has none.
std::string_view system_text(std::string_view key, SystemFamily system = THIS_SYSTEM);

}  // namespace qm::app
