/*
 * Builds the main window's row of four tool tiles and passes each tile's click on as its own
 * signal. The tile texts, including the Chinese-mode state, are read once here and are not updated
 * later.
 */
#include "app/tool_grid.h"

#include <QGridLayout>
#include <QPushButton>

#include "app/window_context.h"

namespace qm::app {

ToolGrid::ToolGrid(const WindowContext& context, QWidget* parent) : QWidget(parent) {
    bool chinese_mode = false;
    {
        // The setting is copied while the lock is held and the lock is released before any widget
        // is built.
        auto lock = context.settings.lock();
        chinese_mode = context.settings.chinese_mode;
    }
    struct Tile {
        const char* mark;
        const char* title_key;
        QString state;
    };
    // "已关闭" is the same in every language: the table has no key for it.
    const Tile tiles[TOOL_COUNT] = {
        {"中", "chinese", chinese_mode ? context.tq("enabled") : QStringLiteral("已关闭")},
        {"译", "translation", context.tq("on_demand")},
        {"配", "config", context.tq("click_setup")},
        {"扩", "extensions", context.tq("view_details")},
    };

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(8);
    // The column is also the index into `tiles` and `tool_buttons_`, so the signal connections
    // below and tool_button depend on the order of the tiles.
    for (int column = 0; column < TOOL_COUNT; ++column) {
        const Tile& tile = tiles[column];
        auto* button =
            new QPushButton(QString::fromUtf8(tile.mark) + QStringLiteral("  ") +
                            context.tq(tile.title_key) + QStringLiteral("\n    ") + tile.state);
        button->setObjectName(QStringLiteral("toolButton"));
        button->setMinimumHeight(60);
        grid->addWidget(button, 0, column);
        tool_buttons_[static_cast<std::size_t>(column)] = button;
    }
    connect(tool_buttons_[0], &QPushButton::clicked, this, &ToolGrid::chinese_mode_clicked);
    connect(tool_buttons_[1], &QPushButton::clicked, this, &ToolGrid::translation_clicked);
    connect(tool_buttons_[2], &QPushButton::clicked, this, &ToolGrid::config_clicked);
    connect(tool_buttons_[3], &QPushButton::clicked, this, &ToolGrid::extensions_clicked);
}

// A column outside 0 to TOOL_COUNT - 1 gives null instead of reading outside the array.
QPushButton* ToolGrid::tool_button(int column) const {
    if (column < 0 || column >= TOOL_COUNT) {
        return nullptr;
    }
    return tool_buttons_[static_cast<std::size_t>(column)];
}

}  // namespace qm::app
