// The task card (folder, request, run) and the recent-task card of the main window.

#include <algorithm>
#include <cstdio>

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "app/desktop_dialogs.h"
#include "app/main_window.h"
#include "core/security.h"
#include "core/text.h"
#include "platform/paths.h"

namespace qm::app {

QFrame* MainWindow::build_task_card() {
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("card"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(12, 10, 12, 11);

    auto* title_row = new QHBoxLayout;
    auto* title = new QLabel(tq("task"));
    title->setObjectName(QStringLiteral("sectionTitle"));
    auto* hint = new QLabel;
    hint->setObjectName(QStringLiteral("tinyText"));
    hint->hide();
    title_row->addWidget(title);
    title_row->addWidget(hint, 1);
    layout->addLayout(title_row);
    resume_hint_ = hint;

    auto* prompt = new QTextEdit;
    prompt->setAcceptRichText(false);
    prompt->setFixedHeight(86);
    prompt->setPlaceholderText(
        QStringLiteral("描述需要完成的工作，例如：检查当前项目，修复问题并用大白话告诉我结果"));
    layout->addWidget(prompt);
    prompt_ = prompt;

    auto* command_row = new QHBoxLayout;
    auto* workspace = new QLineEdit;
    workspace->setReadOnly(true);
    {
        auto lock = settings_->lock();
        workspace->setText(QString::fromStdString(settings_->workspace));
    }
    auto* choose = new QPushButton(tq("choose_project"));
    choose->setObjectName(QStringLiteral("quietButton"));
    connect(choose, &QPushButton::clicked, this, &MainWindow::choose_workspace);
    auto* run = new QPushButton(QStringLiteral("▶  ") + tq("run"));
    connect(run, &QPushButton::clicked, this, &MainWindow::run_prompt);
    command_row->addWidget(workspace, 1);
    command_row->addWidget(choose);
    command_row->addWidget(run);
    layout->addLayout(command_row);
    workspace_ = workspace;
    choose_button_ = choose;
    run_button_ = run;

    return card;
}

QFrame* MainWindow::build_recent_card() {
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("card"));
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(12, 10, 12, 10);

    auto* header = new QHBoxLayout;
    auto* title = new QLabel(tq("recent"));
    title->setObjectName(QStringLiteral("sectionTitle"));
    auto* stop = new QPushButton(tq("stop_task"));
    stop->setObjectName(QStringLiteral("dangerButton"));
    connect(stop, &QPushButton::clicked, this, &MainWindow::stop_task);
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(stop);
    layout->addLayout(header);
    stop_button_ = stop;

    auto* list = new QListWidget;
    list->setMinimumHeight(110);
    list->setMaximumHeight(180);
    connect(list, &QListWidget::itemDoubleClicked, this, &MainWindow::show_task_result);
    layout->addWidget(list);
    tasks_ = list;

    return card;
}

void MainWindow::choose_workspace() {
    if (workspace_dialog_) {
        // One chooser at a time; a second click brings the open one forward.
        workspace_dialog_->raise();
        workspace_dialog_->activateWindow();
        return;
    }
    QString start = workspace_ ? workspace_->text() : QString();
    if (start.isEmpty() || !QFileInfo(start).isDir()) {
        start = QString::fromStdString(platform::documents_dir().string());
    }
    auto* dialog = new QFileDialog(this, QStringLiteral("选择 Codex 项目目录"), start);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOptions(QFileDialog::ShowDirsOnly | QFileDialog::DontUseNativeDialog |
                       QFileDialog::DontResolveSymlinks);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QFileDialog::fileSelected, this, &MainWindow::set_workspace);
    connect(dialog, &QDialog::finished, this, [this] { workspace_dialog_ = nullptr; });
    workspace_dialog_ = dialog;
    dialog->open();
}

void MainWindow::set_workspace(const QString& selected) {
    const std::optional<std::string> resolved = normalize_workspace(selected.toStdString());
    if (!resolved) {
        show_message(this, MessageKind::Warning, QStringLiteral("无法使用这个文件夹"),
                     QStringLiteral("请选择一个有效的项目文件夹。"));
        return;
    }
    if (workspace_) {
        workspace_->setText(QString::fromStdString(*resolved));
    }
    {
        auto lock = settings_->lock();
        settings_->workspace = *resolved;
        auto& allowed = settings_->allowed_workspaces;
        // The same folder written another way (a trailing slash, a link) counts as present.
        const bool present = std::any_of(allowed.begin(), allowed.end(), [&](const auto& entry) {
            return entry == *resolved || normalize_workspace(entry) == resolved;
        });
        if (!present) {
            allowed.push_back(*resolved);
        }
    }
    std::optional<std::string> save_error;
    try {
        settings_->save();
    } catch (const std::exception& error) {
        save_error = error.what();
    }
    current_conversation_id_.reset();
    if (resume_hint_) {
        resume_hint_->hide();
    }
    // The runtime strip's detail line names the folder.
    refresh_runtime_status();
    if (save_error) {
        // The field already shows the new folder; only the file is behind.
        show_message(this, MessageKind::Warning, QStringLiteral("无法保存设置"),
                     QString::fromStdString(*save_error));
    }
}

void MainWindow::run_prompt() {
    if (!prompt_ || !workspace_) {
        return;
    }
    const std::string prompt = text::trim(prompt_->toPlainText().toStdString());
    if (prompt.empty()) {
        return;
    }
    const std::string workspace = workspace_->text().toStdString();
    std::vector<std::string> allowed;
    std::string runtime;
    {
        auto lock = settings_->lock();
        allowed = settings_->allowed_workspaces;
        runtime = settings_->codex_runtime;
    }

    const SafetyDecision folder = validate_workspace(workspace, allowed);
    if (!folder.allowed) {
        show_message(this, MessageKind::Warning, QStringLiteral("安全限制"),
                     QString::fromStdString(folder.reason));
        return;
    }
    if (safe_mode_enabled()) {
        const SafetyDecision wording = inspect_remote_prompt(prompt);
        if (!wording.allowed) {
            show_message(this, MessageKind::Warning, QStringLiteral("已拦截"),
                         QString::fromStdString(wording.reason));
            return;
        }
    }
    // Codex runs in the folder exactly as it was checked (home, `..` and links resolved).
    const std::string folder_to_run = normalize_workspace(workspace).value_or(workspace);
    try {
        service_->submit("desktop", prompt, folder_to_run, {}, {}, current_conversation_id_,
                         runtime);
    } catch (const std::exception& error) {
        show_message(this, MessageKind::Warning, QStringLiteral("无法运行任务"),
                     QString::fromUtf8(error.what()));
        return;
    }
    prompt_->clear();
}

void MainWindow::update_task(const qm::Task& task) {
    rebuild_task_list();
    try {
        audit_->add("INFO", "task", task.id + " " + task.status + ": " + task.prompt, task.channel);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quenmoral-ai: audit log: %s\n", error.what());
    }
    // The projects card refreshes here on "已完成" once it exists.
}

void MainWindow::rebuild_task_list() {
    if (!tasks_) {
        return;
    }
    tasks_->clear();
    const std::vector<Task> all = service_->list_tasks();
    const std::size_t shown = std::min<std::size_t>(all.size(), RECENT_TASK_ROWS);
    for (std::size_t i = 0; i < shown; ++i) {
        const Task& task = all[i];
        const std::string row = task.status + ROW_SEPARATOR + runtime_label(task.runtime) +
                                ROW_SEPARATOR +
                                text::first_code_points(task.prompt, ROW_PROMPT_LENGTH);
        auto* item = new QListWidgetItem(QString::fromStdString(row));
        item->setData(Qt::UserRole, QVariant::fromValue(task));
        tasks_->addItem(item);
    }
    if (all.empty()) {
        tasks_->addItem(QString::fromUtf8(EMPTY_TASK_LIST_ROW));
    }
}

void MainWindow::show_task_result(QListWidgetItem* item) {
    if (!item) {
        return;
    }
    const QVariant data = item->data(Qt::UserRole);
    if (!data.isValid() || !data.canConvert<Task>()) {
        return;
    }
    Task task = data.value<Task>();
    // The row may be a change behind the worker; show the task as it is now.
    if (auto current = service_->get_task(task.id)) {
        task = *current;
    }
    std::string message = task.output;
    if (message.empty()) {
        message = task.status == STATUS_RUNNING ? "任务正在处理中，请稍候。" : "任务正在等待执行。";
    }
    show_message(this, MessageKind::Information,
                 QStringLiteral("任务结果 · ") + QString::fromStdString(task.status),
                 QString::fromStdString(text::first_code_points(message, RESULT_BOX_LENGTH)));
}

void MainWindow::stop_task() {
    if (service_->stop_current()) {
        append_log(QStringLiteral("WARN"), QStringLiteral("已请求停止当前任务"),
                   QStringLiteral("desktop"));
    }
}

}  // namespace qm::app
