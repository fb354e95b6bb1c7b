// The tool grid of the main window and the handlers of the two dialogs it opens: the Codex
// connection dialog and the translation dialog.

#include <QClipboard>
#include <QGridLayout>
#include <QGuiApplication>
#include <QPushButton>
#include <QWidget>

#include "app/desktop_dialogs_codex.h"
#include "app/main_window.h"

namespace qm::app {

QPushButton* MainWindow::tool_button(int column) const {
    if (column < 0 || column >= TOOL_COUNT) {
        return nullptr;
    }
    return tool_buttons_[static_cast<std::size_t>(column)];
}

QWidget* MainWindow::build_tool_grid() {
    bool chinese_mode = false;
    {
        auto lock = settings_->lock();
        chinese_mode = settings_->chinese_mode;
    }
    struct Tile {
        const char* mark;
        const char* title_key;
        QString state;
    };
    // "已关闭" is the same in every language: the table has no key for it.
    const Tile tiles[TOOL_COUNT] = {
        {"中", "chinese", chinese_mode ? tq("enabled") : QStringLiteral("已关闭")},
        {"译", "translation", tq("on_demand")},
        {"配", "config", tq("click_setup")},
        {"扩", "extensions", tq("view_details")},
    };

    auto* grid_widget = new QWidget;
    auto* grid = new QGridLayout(grid_widget);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(8);
    for (int column = 0; column < TOOL_COUNT; ++column) {
        const Tile& tile = tiles[column];
        auto* button = new QPushButton(QString::fromUtf8(tile.mark) + QStringLiteral("  ") +
                                       tq(tile.title_key) + QStringLiteral("\n    ") + tile.state);
        button->setObjectName(QStringLiteral("toolButton"));
        button->setMinimumHeight(60);
        grid->addWidget(button, 0, column);
        tool_buttons_[static_cast<std::size_t>(column)] = button;
    }
    connect(tool_buttons_[0], &QPushButton::clicked, this, &MainWindow::toggle_chinese_mode);
    connect(tool_buttons_[1], &QPushButton::clicked, this, &MainWindow::open_translation);
    connect(tool_buttons_[2], &QPushButton::clicked, this, &MainWindow::open_codex_config);
    // The extensions tile opens the extensions dialog once that exists.
    return grid_widget;
}

void MainWindow::open_codex_config() {
    std::string runtime;
    std::string model;
    {
        auto lock = settings_->lock();
        runtime = settings_->codex_runtime;
        model = settings_->codex_model;
    }
    auto* dialog = new CodexConfigDialog(
        *config_manager_, runtime, model, [this] { config_applied(); }, this);
    dialog->exec();
    // A save still running after the dialog was closed finishes and applies first.
    dialog->delete_when_idle();
}

void MainWindow::config_applied() {
    service_->set_environment_provider(
        [config = config_manager_.get()](const std::string& runtime) {
            return config->environment(runtime);
        });
    std::string runtime;
    {
        auto lock = settings_->lock();
        runtime = settings_->codex_runtime;
    }
    // Conversations begun under the old provider are not continued under the new one.
    try {
        service_->set_runtime(runtime);
    } catch (const std::exception& error) {
        append_log(QStringLiteral("WARN"), QString::fromUtf8(error.what()),
                   QStringLiteral("desktop"));
    }
    refresh_runtime_status();
}

void MainWindow::open_translation() {
    const QClipboard* clipboard = QGuiApplication::clipboard();
    const QString text = clipboard ? clipboard->text() : QString();
    auto* dialog = new TranslationDialog(*translation_service_, text, this);
    dialog->exec();
    dialog->delete_when_idle();
}

}  // namespace qm::app
