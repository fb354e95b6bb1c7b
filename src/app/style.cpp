/*
 * Turns a theme name into a palette, a default font and the application style sheet.
 * build_style_sheet starts from one raw sheet with @-placeholders and fills them in: first the
 * font list built from FONT_FAMILIES, then the pixel size, then each colour of the palette that
 * palette_for picks. Both palette_for and the sheet go through is_light_theme, so every theme name
 * except "light" gets the dark colours. program_font uses the same faces and size, so text drawn
 * without the sheet matches text drawn with it.
 */
#include "app/style.h"

#include <string>

#include <QStringList>

#include "core/text.h"

namespace qm::app {

bool is_light_theme(std::string_view theme) {
    // An exact, case-sensitive match: "Light", "LIGHT" and the empty string all count as dark.
    return theme == "light";
}

const Palette& palette_for(std::string_view theme) {
    return is_light_theme(theme) ? LIGHT_PALETTE : DARK_PALETTE;
}

QFont program_font() {
    QStringList families;
    for (std::string_view family : FONT_FAMILIES) {
        // The explicit length is passed because a string_view's data need not end in a NUL.
        families << QString::fromUtf8(family.data(), static_cast<qsizetype>(family.size()));
    }
    QFont font;
    // Qt gets the whole ordered list, so a face that is not installed falls through to the next
    // one and finally to the generic family.
    font.setFamilies(families);
    font.setPixelSize(FONT_PIXEL_SIZE);
    return font;
}

std::string build_style_sheet(std::string_view theme) {
    // Chosen once, so all eight colour placeholders below come from the same palette.
    const Palette& p = palette_for(theme);
    // The small top-bar buttons are 34 x 32 and the runtime strip's (marked compact) 34 high:
    // without their own minimum height the general button rule (30px plus padding) would
    // stretch them to 44. The combo boxes' arrow sits
    // on the box itself rather than on a square button of the base style. The tool tiles'
    // 42px plus their padding and border make the 60px the grid asks for (a style sheet's
    // minimum replaces the one set in code).
    std::string sheet = R"(
QWidget { font-family: @fonts; font-size: @font_sizepx; color: @text; background: @bg; }
QLabel { background: transparent; }
#topBar { background: @surface; border-bottom: 1px solid @line; }
#brandName { font-size: 17px; font-weight: 800; }
#onlineText { color: #28b982; font-size: 10px; }
#pageTitle { font-size: 19px; font-weight: 800; }
#onlineBadge { color: #1fa374; background: #dff6ed; border-radius: 7px; padding: 5px 9px; font-weight: 700; }
#card { background: @surface; border: 1px solid @line; border-radius: 8px; }
#dialogHint { color: @muted; font-size: 10px; }
#tinyText { color: @muted; font-size: 9px; }
#sectionTitle, #dialogTitle { font-size: 14px; font-weight: 800; }
#phoneAddress { font-size: 15px; font-weight: 700; }
#pairingCode { color: #e73e67; font-size: 28px; font-weight: 800; }
#runtimeIcon { color: #e73e67; background: #fbe8ee; border-radius: 7px; font-weight: 800; }
QPushButton { min-height: 30px; padding: 6px 11px; border: none; border-radius: 7px; background: #e73e67; color: white; font-weight: 700; }
QPushButton:hover { background: #f24c74; }
#quietButton, #iconButton { background: @surface2; color: @text; border: 1px solid @line; }
#quietButton:hover, #iconButton:hover { border-color: #e73e67; }
#themeButton { background: transparent; border: 1px solid @line; border-radius: 8px; padding: 6px; }
#themeButton:hover { background: @surface2; border-color: #596273; }
#themeButton, #iconButton { min-height: 18px; }
QPushButton[compact="true"] { min-height: 20px; }
#softButton { background: #fbe8ee; color: #d93660; }
#dangerButton { background: #3b1f28; color: #ff8ca6; }
#toolButton { text-align: left; background: @surface; color: @text; border: 1px solid @line; padding: 8px 9px; line-height: 1.45; }
#toolButton { min-height: 42px; }
#toolButton:hover { border-color: #e73e67; background: @surface2; }
QLineEdit, QTextEdit, QListWidget, QTreeWidget, QComboBox, QTabWidget::pane { background: @input; border: 1px solid @line; border-radius: 7px; color: @text; }
QLineEdit, QTextEdit { padding: 7px; }
QComboBox { min-height: 22px; padding: 5px 8px; }
QComboBox::drop-down { border: none; background: transparent; width: 18px; }
QComboBox::down-arrow { image: url(:/qm/combo-arrow.svg); width: 10px; height: 6px; }
#compactCombo { min-height: 20px; }
#runtimeCombo { border: none; background: transparent; font-weight: 800; padding: 0; }
QComboBox QAbstractItemView { background: @surface; color: @text; selection-background-color: #713044; border: 1px solid @line; }
QTreeWidget, QListWidget { background: @tree; outline: 0; }
QTreeWidget::item, QListWidget::item { min-height: 28px; padding: 3px; border-radius: 5px; }
QTreeWidget::item:selected, QListWidget::item:selected { background: #5b2b3d; color: white; }
QHeaderView::section { background: @surface2; color: @muted; border: none; padding: 6px; }
QTabBar::tab { background: @surface2; color: @muted; padding: 8px 13px; border-radius: 6px; margin-right: 4px; }
QTabBar::tab:selected { background: #e73e67; color: white; }
QScrollBar:vertical { width: 9px; background: transparent; }
QScrollBar::handle:vertical { background: #4a4f5a; min-height: 28px; border-radius: 4px; }
QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; background: transparent; }
QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }
)";
    // Builds the CSS font-family value, for example: "Microsoft YaHei UI", "Noto Sans CJK SC",
    // "Source Han Sans SC", sans-serif. Every entry except the last is quoted.
    std::string fonts;
    for (std::string_view family : FONT_FAMILIES) {
        if (!fonts.empty()) {
            fonts += ", ";
        }
        // The generic family is a keyword, the faces are names.
        const bool generic = family == FONT_FAMILIES.back();
        // The generic check compares each entry with the last element of the list. Any entry equal
        // to that last name is therefore left unquoted.
        if (!generic) {
            fonts += '"';
        }
        fonts += family;
        if (!generic) {
            fonts += '"';
        }
    }
    // "@fonts" and "@font_size" differ at their sixth character, so neither replacement can match
    // text meant for the other.
    sheet = text::replace_all(sheet, "@fonts", fonts);
    // The sheet writes "@font_sizepx", which becomes "12px" when FONT_PIXEL_SIZE is 12.
    sheet = text::replace_all(sheet, "@font_size", std::to_string(FONT_PIXEL_SIZE));
    // Longest names first, so @surface never eats the start of @surface2.
    sheet = text::replace_all(sheet, "@surface2", p.surface2);
    sheet = text::replace_all(sheet, "@surface", p.surface);
    // After the two @surface tokens, the remaining names (@bg, @line, @text, @muted, @input,
    // @tree) are not prefixes of one another, so their order does not matter.
    sheet = text::replace_all(sheet, "@bg", p.bg);
    sheet = text::replace_all(sheet, "@line", p.line);
    sheet = text::replace_all(sheet, "@text", p.text);
    sheet = text::replace_all(sheet, "@muted", p.muted);
    sheet = text::replace_all(sheet, "@input", p.input);
    sheet = text::replace_all(sheet, "@tree", p.tree);
    // The raw string opens with a newline right after R"(. Dropping its first character removes
    // that newline, so the sheet begins at the QWidget rule.
    return sheet.substr(1);
}

}  // namespace qm::app
