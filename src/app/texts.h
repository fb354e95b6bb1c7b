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

// Language code → key → text; every language carries the same keys.
const TextTable& TEXTS();

// The text of `key` in `language` (zh-CN when the table lacks that language), else the zh-CN
// text, else the key itself; "{name}" placeholders are filled from `values`.
std::string lookup_text(const TextTable& table, std::string_view language, std::string_view key,
                        const TextValues& values = {});

// "{name}" replaced by values[name]; unknown names stay as written.
std::string fill_placeholders(std::string_view text, const TextValues& values);

}  // namespace qm::app
