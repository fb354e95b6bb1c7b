#pragma once

// The tool grid of the main window: four tiles in one row (Chinese mode, translation, Codex
// configuration, extensions). The window acts on their clicks.

#include <array>

#include <QPointer>
#include <QPushButton>
#include <QWidget>

namespace qm::app {

struct WindowContext;

class ToolGrid : public QWidget {
    Q_OBJECT

  public:
    static constexpr int TOOL_COUNT = 4;

    explicit ToolGrid(const WindowContext& context, QWidget* parent = nullptr);

    // The tile of that column, or null.
    QPushButton* tool_button(int column) const;

  signals:
    void chinese_mode_clicked();
    void translation_clicked();
    void config_clicked();
    void extensions_clicked();

  private:
    std::array<QPointer<QPushButton>, TOOL_COUNT> tool_buttons_;
};

}  // namespace qm::app
