/*
 * Builds the two task cards of the main window. TaskCard takes a prompt and a project folder. The
 * folder comes from a non-blocking folder dialog whose choice goes to workspace_selected.
 * run_prompt checks the prompt against one snapshot of the shared window state before handing it
 * to the service. RecentTaskCard lists the first RECENT_TASK_ROWS tasks the service returns and
 * keeps each Task in its row, so a double-click can show that task's current output. While a task
 * runs, context_.running_progress and a repeating timer redraw just that row with its elapsed time
 * and latest step; rebuild drops the progress once its task no longer runs.
 */
#include "app/task_panel.h"

#include <algorithm>
#include <chrono>

#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "app/bridge.h"
#include "app/desktop_dialogs.h"
#include "app/display_text.h"
#include "app/window_context.h"
#include "core/task_checks.h"
#include "core/text.h"
#include "platform/paths.h"
#include "platform/utf8_path.h"

namespace qm::app {

namespace {

// The steps so far, one a line, the newest that fit the box; empty when there are none.
std::string steps_text(const std::optional<TaskProgress>& progress) {
    // Returns an empty string when there is no progress or no steps. show_task_result then falls
    // back to its fixed message.
    if (!progress || progress->steps.empty()) {
        return {};
    }
    std::vector<std::string> lines;
    std::size_t length = 0;
    // Walks from the newest step backwards. Each step costs its code points plus one for its
    // newline, and the walk stops at the first step that would pass RESULT_BOX_LENGTH. Example
    // with a limit of 10 and steps "abc", "defg", "hi": "hi" costs 3, "defg" brings the total to
    // 8, and "abc" would make 12, so the result is "defg\nhi". If the newest step alone is too
    // long, the result is empty.
    for (auto step = progress->steps.rbegin(); step != progress->steps.rend(); ++step) {
        length += text::code_point_count(*step) + 1;
        if (length > RESULT_BOX_LENGTH) {
            break;
        }
        // Inserting at the front puts the kept steps back in oldest-first order.
        lines.insert(lines.begin(), *step);
    }
    return text::join(lines, "\n");
}

}  // namespace

// ---- TaskCard ----

TaskCard::TaskCard(WindowContext& context, QWidget* parent) : QFrame(parent), context_(context) {
    // The name "card" selects the #card rule of the application style sheet.
    setObjectName(QStringLiteral("card"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 11);

    auto* title_row = new QHBoxLayout;
    auto* title = new QLabel(context_.tq("task"));
    title->setObjectName(QStringLiteral("sectionTitle"));
    resume_hint_ = new QLabel;
    resume_hint_->setObjectName(QStringLiteral("tinyText"));
    resume_hint_->hide();
    title_row->addWidget(title);
    // The hint stays hidden until show_resume_hint. Its stretch of 1 lets it take the rest of the
    // row beside the title.
    title_row->addWidget(resume_hint_, 1);
    layout->addLayout(title_row);

    prompt_ = new QTextEdit;
    // Only plain text is accepted, so pasted formatting never becomes part of the prompt.
    prompt_->setAcceptRichText(false);
    prompt_->setFixedHeight(86);
    prompt_->setPlaceholderText(
        QStringLiteral("描述需要完成的工作，例如：检查当前项目，修复问题并用大白话告诉我结果"));
    layout->addWidget(prompt_);

    auto* command_row = new QHBoxLayout;
    workspace_ = new QLineEdit;
    workspace_->setReadOnly(true);
    {
        // The settings lock is held only while the saved folder is copied into the field.
        auto lock = context_.settings.lock();
        workspace_->setText(display_text(context_.settings.workspace));
    }
    choose_ = new QPushButton(context_.tq("choose_project"));
    choose_->setObjectName(QStringLiteral("quietButton"));
    connect(choose_, &QPushButton::clicked, this, &TaskCard::choose_workspace);
    run_ = new QPushButton(QStringLiteral("▶  ") + context_.tq("run"));
    connect(run_, &QPushButton::clicked, this, &TaskCard::run_prompt);
    command_row->addWidget(workspace_, 1);
    command_row->addWidget(choose_);
    command_row->addWidget(run_);
    layout->addLayout(command_row);
}

void TaskCard::choose_workspace() {
    // A second click while the dialog is open brings that dialog forward instead of opening
    // another one.
    if (workspace_dialog_) {
        workspace_dialog_->raise();
        workspace_dialog_->activateWindow();
        return;
    }
    std::string current;
    {
        auto lock = context_.settings.lock();
        current = context_.settings.workspace;
    }
    QString start = QString::fromStdString(current);
    // Falls back to the documents folder when no folder is saved or the saved path is no longer a
    // directory.
    if (start.isEmpty() || !QFileInfo(start).isDir()) {
        start = QString::fromStdString(platform::path_to_utf8(platform::documents_dir()));
    }
    // Modal to the window, which holds it: the card may be rebuilt while it is open.
    auto* dialog = new QFileDialog(window(), QStringLiteral("选择 Codex 项目目录"), start);
    dialog->setFileMode(QFileDialog::Directory);
    // On Linux the desktop's own folder chooser when the platform offers one (it follows the
    // desktop's language and looks); Qt's own otherwise, as everywhere else.
    QFileDialog::Options options = QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks;
#ifndef __linux__
    // Everywhere except Linux, Qt's own dialog is always used.
    options |= QFileDialog::DontUseNativeDialog;
#endif
    dialog->setOptions(options);
    // Window-modal and opened with open(), so it blocks input to the window without a nested event
    // loop. The result arrives only through the connected signals.
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // fileSelected carries the chosen folder's path to workspace_selected.
    connect(dialog, &QFileDialog::fileSelected, this, &TaskCard::workspace_selected);
    // Forgotten when it closes, whatever the result; the deletion itself comes later.
    connect(dialog, &QDialog::finished, this, [this] { workspace_dialog_ = nullptr; });
    workspace_dialog_ = dialog;
    dialog->open();
}

void TaskCard::run_prompt() {
    // Whitespace is trimmed, so a prompt of only spaces or newlines does nothing.
    const std::string prompt = text::trim(prompt_->toPlainText().toStdString());
    if (prompt.empty()) {
        return;
    }
    // One snapshot feeds both the check and the runtime passed to submit, so both decisions see
    // the same state.
    const WindowState state = context_.shared_state.snapshot();
    const TaskCheck check = check_task(state, prompt);
    if (!check.allowed()) {
        // A folder refusal gets the "安全限制" title; every other refusal gets "已拦截". The check's
        // reason is the message body.
        show_message(window(), MessageKind::Warning,
                     check.refusal == TaskRefusal::folder ? QStringLiteral("安全限制")
                                                          : QStringLiteral("已拦截"),
                     QString::fromStdString(check.reason));
        return;
    }
    try {
        // The workspace submitted is the one the check returned, not the text shown in the field.
        context_.service.submit("desktop", prompt, check.workspace, {}, {},
                                context_.current_conversation_id, state.runtime);
    } catch (const std::exception& error) {
        // On failure the prompt is kept, so the user can run it again without retyping.
        show_message(window(), MessageKind::Warning, QStringLiteral("无法运行任务"),
                     QString::fromUtf8(error.what()));
        return;
    }
    // The prompt box is cleared only after a successful submit.
    prompt_->clear();
}

void TaskCard::show_workspace(const std::string& workspace) {
    workspace_->setText(display_text(workspace));
    // Showing a newly chosen folder also hides any resume hint.
    hide_resume_hint();
}

void TaskCard::hide_resume_hint() {
    resume_hint_->hide();
}

void TaskCard::show_resume_hint(const QString& text) {
    resume_hint_->setText(text);
    resume_hint_->show();
}

// ---- RecentTaskCard ----

RecentTaskCard::RecentTaskCard(WindowContext& context, QWidget* parent)
    : QFrame(parent), context_(context) {
    setObjectName(QStringLiteral("card"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(context_.tq("recent"));
    title->setObjectName(QStringLiteral("sectionTitle"));
    stop_ = new QPushButton(context_.tq("stop_task"));
    stop_->setObjectName(QStringLiteral("dangerButton"));
    // The card only re-emits stop_requested; it stops no task itself.
    connect(stop_, &QPushButton::clicked, this, &RecentTaskCard::stop_requested);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(stop_);
    layout->addLayout(header);

    list_ = new QListWidget;
    list_->setMinimumHeight(110);
    list_->setMaximumHeight(180);
    connect(list_, &QListWidget::itemDoubleClicked, this, &RecentTaskCard::show_task_result);
    layout->addWidget(list_);

    // Owned by the card. It is started by show_progress and stopped by rebuild when no task is
    // running, and each tick redraws the running row.
    clock_ = new QTimer(this);
    clock_->setInterval(PROGRESS_CLOCK_MS);
    connect(clock_, &QTimer::timeout, this, &RecentTaskCard::refresh_running_row);
}

std::string RecentTaskCard::row_text(const Task& task) const {
    std::string status = task.status;
    const auto& progress = context_.running_progress;
    if (task.status == STATUS_RUNNING && progress && progress->task_id == task.id) {
        // The elapsed time is the seconds the progress report carried plus the time since it was
        // received. Example: a report of 40 s received 7 s ago shows 47 s.
        const auto since = std::chrono::steady_clock::now() - context_.progress_received;
        const long long elapsed = progress->elapsed_seconds +
                                  std::chrono::duration_cast<std::chrono::seconds>(since).count();
        status += PROGRESS_SEPARATOR + elapsed_text(elapsed);
        if (!progress->steps.empty()) {
            status += PROGRESS_SEPARATOR + progress->steps.back();
        }
    }
    // The row is the status (plus progress for the running task), then the runtime label, then the
    // prompt's first ROW_PROMPT_LENGTH code points.
    return status + ROW_SEPARATOR + runtime_label(task.runtime) + ROW_SEPARATOR +
           text::first_code_points(task.prompt, ROW_PROMPT_LENGTH);
}

void RecentTaskCard::show_progress() {
    refresh_running_row();
    // Starting only when the timer is not already active keeps repeated calls from resetting its
    // interval.
    if (context_.running_progress && !clock_->isActive()) {
        clock_->start();
    }
}

void RecentTaskCard::refresh_running_row() {
    const auto& progress = context_.running_progress;
    // Without progress the loop never runs. The loop returns at the first matching row.
    for (int row = 0; progress && row < list_->count(); ++row) {
        QListWidgetItem* item = list_->item(row);
        const QVariant data = item->data(Qt::UserRole);
        // Rows that carry no Task, such as the empty-list row, are skipped.
        if (!data.canConvert<Task>()) {
            continue;
        }
        const Task task = data.value<Task>();
        if (task.id == progress->task_id) {
            const QString text = QString::fromStdString(row_text(task));
            // Text is set only when it changed, which avoids a redraw on ticks where the row looks
            // the same.
            if (item->text() != text) {
                item->setText(text);
            }
            return;
        }
    }
}

void RecentTaskCard::rebuild() {
    list_->clear();
    const std::vector<Task> all = context_.service.list_tasks();
    // Progress lives only while its task runs.
    auto& progress = context_.running_progress;
    // Progress is kept only if the service still lists its task as running. Otherwise it is
    // cleared and the timer stops with it.
    const bool still_running = progress && std::any_of(all.begin(), all.end(), [&](const Task& t) {
                                   return t.id == progress->task_id && t.status == STATUS_RUNNING;
                               });
    if (!still_running) {
        progress.reset();
        clock_->stop();
    }
    // At most RECENT_TASK_ROWS rows, in the order list_tasks returns them.
    const std::size_t shown = std::min<std::size_t>(all.size(), RECENT_TASK_ROWS);
    for (std::size_t i = 0; i < shown; ++i) {
        const Task& task = all[i];
        auto* item = new QListWidgetItem(QString::fromStdString(row_text(task)));
        // The whole Task is stored in the row for refresh_running_row and show_task_result to read
        // back.
        item->setData(Qt::UserRole, QVariant::fromValue(task));
        list_->addItem(item);
    }
    if (all.empty()) {
        // This placeholder row has no Task data, so a double-click on it shows nothing.
        list_->addItem(QString::fromUtf8(EMPTY_TASK_LIST_ROW));
    }
    // Drawn now: a plain update is a low-priority posted event that the worker's queued task
    // changes and log lines overtake, so a new task's "等待中" row would reach the screen late
    // or never.
    list_->viewport()->repaint();
}

void RecentTaskCard::show_task_result(QListWidgetItem* item) {
    if (!item) {
        return;
    }
    const QVariant data = item->data(Qt::UserRole);
    if (!data.isValid() || !data.canConvert<Task>()) {
        return;
    }
    Task task = data.value<Task>();
    // The row may be a change behind the worker; show the task as it is now.
    if (auto current = context_.service.get_task(task.id)) {
        task = *current;
    }
    std::string message = task.output;
    // The message is chosen in this order: the task's output; for a running task with no output,
    // its recent steps; otherwise a fixed text. Any status other than running with empty output
    // shows the waiting text.
    if (message.empty() && task.status == STATUS_RUNNING) {
        message = steps_text(context_.service.progress(task.id));
    }
    if (message.empty()) {
        message = task.status == STATUS_RUNNING ? "任务正在处理中，请稍候。" : "任务正在等待执行。";
    }
    // The title adds the task's status, and the body is cut to RESULT_BOX_LENGTH code points.
    show_message(window(), MessageKind::Information,
                 QStringLiteral("任务结果 · ") + QString::fromStdString(task.status),
                 QString::fromStdString(text::first_code_points(message, RESULT_BOX_LENGTH)));
}

}  // namespace qm::app
