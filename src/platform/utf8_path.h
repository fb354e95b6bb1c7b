#pragma once

// The one crossing between paths and text. `path::string()` yields the ANSI code page on
// Windows, which mangles Chinese folder names; these go through UTF-8 on every system.

#include <filesystem>
#include <string>
#include <string_view>

namespace qm::platform {

inline std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

inline std::filesystem::path utf8_to_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace qm::platform
