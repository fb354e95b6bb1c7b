#pragma once

// The projects card of the main window: Codex's own conversations of the current runtime,
// grouped by project folder, with the buttons for a new project and a refresh. The window
// acts on its requests (reading a conversation, continuing it, making a project).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include <QFrame>
#include <QMetaType>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTreeWidget>

#include "core/codex_catalog.h"

Q_DECLARE_METATYPE(qm::ConversationRecord)

class QTreeWidgetItem;

namespace qm::app {

struct WindowContext;

inline constexpr const char* PROJECT_ROW_SEPARATOR = "  ·  ";
inline constexpr const char* PROJECT_ROW_COUNT_SUFFIX = " 个对话";
inline constexpr const char* MISSING_FOLDER_MARK = "  [项目位置已失效]";
inline constexpr int PROJECT_TIME_COLUMN_WIDTH = 92;
// How much of a continued conversation's title the task card's hint shows.
inline constexpr std::size_t RESUME_HINT_TITLE_LENGTH = 42;
inline constexpr const char* NEW_PROJECT_PROMPT =
    "请先建立这个项目的基础结构，并用大白话告诉我下一步需要提供什么。";

// "03-07 09:05" in local time; empty for 0.
QString conversation_time_text(std::int64_t updated_at);

// The conversation record a row carries; nullopt for a project row (or no row).
std::optional<ConversationRecord> row_conversation(const QTreeWidgetItem* item);

class ProjectsCard : public QFrame {
    Q_OBJECT

  public:
    explicit ProjectsCard(WindowContext& context, QWidget* parent = nullptr);

    QTreeWidget* tree() const { return tree_; }
    QPushButton* new_project_button() const { return new_project_; }
    QPushButton* refresh_button() const { return refresh_; }
    // The refresh icon in the theme's text colour.
    void show_theme(bool light);

    // Refills the tree from the catalog of the saved runtime, every project closed. A catalog
    // that cannot be read leaves the tree empty; its error is returned for the log.
    std::optional<std::string> reload();

  signals:
    void refresh_requested();
    void new_project_requested();
    void project_item_clicked(QTreeWidgetItem* item, int column);
    void conversation_item_activated(QTreeWidgetItem* item, int column);

  private:
    WindowContext& context_;
    QPointer<QTreeWidget> tree_;
    QPointer<QPushButton> new_project_;
    QPointer<QPushButton> refresh_;
};

}  // namespace qm::app
