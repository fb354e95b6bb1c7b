#pragma once

// The two palettes and the one style sheet that gives the window and its dialogs their look.

#include <array>
#include <string>
#include <string_view>

#include <QFont>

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

// The window's faces, first found wins. Microsoft YaHei UI is the Windows face; the CJK faces
// after it keep Latin and Chinese glyphs from one family where YaHei is absent. The last is
// the generic family.
inline constexpr std::array<std::string_view, 4> FONT_FAMILIES{
    "Microsoft YaHei UI", "Noto Sans CJK SC", "Source Han Sans SC", "sans-serif"};
inline constexpr int FONT_PIXEL_SIZE = 12;

// The application's default font: the same faces and size as the style sheet, so text drawn
// outside the styled window (tray menu, a message before the window) and the window itself
// open one face, not a second default one with its own CJK fallback.
QFont program_font();

// Only "light" is light; anything else, unknown values included, is dark.
bool is_light_theme(std::string_view theme);
const Palette& palette_for(std::string_view theme);

std::string build_style_sheet(std::string_view theme);

}  // namespace qm::app
