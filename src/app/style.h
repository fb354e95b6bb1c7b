#pragma once

// The two palettes and the one style sheet that gives the window and its dialogs their look.

#include <string>
#include <string_view>

namespace qm::app {

struct Palette {
    std::string_view bg;
    std::string_view surface;
    std::string_view surface2;
    std::string_view line;
    std::string_view text;
    std::string_view muted;
    std::string_view input;
    std::string_view tree;
};

inline constexpr Palette DARK_PALETTE{"#0f1116", "#181b22", "#21252e", "#303541",
                                      "#f4f6f8", "#8e96a3", "#111319", "#14171d"};
inline constexpr Palette LIGHT_PALETTE{"#f5f7fa", "#ffffff", "#eef1f5", "#dce1e7",
                                       "#1d2229", "#737b86", "#f7f8fa", "#fbfcfd"};

// Only "light" is light; anything else, unknown values included, is dark.
bool is_light_theme(std::string_view theme);
const Palette& palette_for(std::string_view theme);

std::string build_style_sheet(std::string_view theme);

}  // namespace qm::app
