#pragma once

// The task card (project folder, request, run) and the recent-task card of the main window.

#include <cstddef>
#include <string>

#include <QFileDialog>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTextEdit>
#include <QTimer>

#include "core/codex_service.h"

class QListWidgetItem;

namespace qm::app {

struct WindowContext;

inline constexpr int RECENT_TASK_ROWS = 20;
inline constexpr std::size_t ROW_PROMPT_LENGTH = 58;
inline constexpr std::size_t RESULT_BOX_LENGTH = 8000;
inline constexpr const char* EMPTY_TASK_LIST_ROW = "还没有任务，先安排一项工作。";
inline constexpr const char* ROW_SEPARATOR = "  ·  ";
// Between a running task's status, its time and its latest step: "执行中 · 1:42 · …".
inline constexpr const char* PROGRESS_SEPARATOR = " · ";
inline constexpr int PROGRESS_CLOCK_MS = 1000;

class TaskCard : public QFrame {
    Q_OBJECT

  public:
    explicit TaskCard(WindowContext& context, QWidget* parent = nullptr);

    QLabel* resume_hint() const { return resume_hint_; }
    QTextEdit* prompt_edit() const { return prompt_; }
    QLineEdit* workspace_edit() const { return workspace_; }
    QPushButton* choose_button() const { return choose_; }
    QPushButton* run_button() const { return run_; }
    // The folder chooser while it is open, else null.
    QFileDialog* workspace_dialog() const { return workspace_dialog_; }

    // Opens the folder chooser without waiting for it; a chosen folder comes back as
    // workspace_selected. A second call brings the open chooser forward.
    void choose_workspace();
    // Checks the written request and submits it as a desktop task (see check_task).
    void run_prompt();
    // The field shows `workspace`; the resume hint goes.
    void show_workspace(const std::string& workspace);
    void hide_resume_hint();
    // Names the conversation the next run continues.
    void show_resume_hint(const QString& text);

  signals:
    void workspace_selected(const QString& folder);

  private:
    WindowContext& context_;
    QPointer<QLabel> resume_hint_;
    QPointer<QTextEdit> prompt_;
    QPointer<QLineEdit> workspace_;
    QPointer<QPushButton> choose_;
    QPointer<QPushButton> run_;
    QPointer<QFileDialog> workspace_dialog_;
};

class RecentTaskCard : public QFrame {
    Q_OBJECT

  public:
    explicit RecentTaskCard(WindowContext& context, QWidget* parent = nullptr);

    QListWidget* list() const { return list_; }
    QPushButton* stop_button() const { return stop_; }

    // Refills the list from the task service: the newest tasks of every source.
    void rebuild();
    // The running task's row takes the window's latest progress; nothing else is rebuilt.
    void show_progress();
    // The result of the row's task as it is now; nothing for the placeholder row.
    void show_task_result(QListWidgetItem* item);

  signals:
    void stop_requested();

  private:
    // The row's text; a running task's status is followed by its time and latest step.
    std::string row_text(const Task& task) const;
    void refresh_running_row();

    WindowContext& context_;
    QPointer<QListWidget> list_;
    QPointer<QPushButton> stop_;
    // Moves the running row's time on between updates.
    QPointer<QTimer> clock_;
};

}  // namespace qm::app
