// The runtime strip (runtime and model selectors, status detail, restart and stop) and the
// Chinese-mode switch, as members of the main window.

#include "app/runtime_strip.h"

#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTimer>
#include <QVBoxLayout>

#ifdef __linux__
#include <pthread.h>
#endif

#include "app/bridge.h"
#include "app/desktop_dialogs.h"
#include "app/main_window.h"

namespace qm::app {
namespace {

bool is_separator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

bool is_drive(std::string_view name) {
    return name.size() == 2 && name[1] == ':' &&
           ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

void name_this_thread(const char* name) {
#ifdef __linux__
    pthread_setname_np(pthread_self(), name);
#else
    (void)name;
#endif
}

QVariantMap action_result(bool ok, const std::string& message) {
    return {{QStringLiteral("ok"), ok},
            {QStringLiteral("message"), QString::fromStdString(message)}};
}

// Runs on the runtime-action thread: only the runtime manager, never a widget.
QVariantMap perform_runtime_action(const CodexRuntimeManager& manager, const std::string& action,
                                   const std::string& runtime, const Environment& environment) {
    try {
        if (action == RUNTIME_ACTION_RESTART) {
            return action_result(true, manager.restart(runtime, environment).detail);
        }
        const bool stopped = manager.stop(runtime);
        return action_result(stopped, stopped ? "已经停止" : "当前没有运行中的窗口");
    } catch (const std::exception& error) {
        return action_result(false, error.what());
    } catch (...) {
        return action_result(false, "");
    }
}

}  // namespace

std::string workspace_display_name(std::string_view workspace) {
    std::size_t end = workspace.size();
    while (end > 0 && is_separator(workspace[end - 1])) {
        --end;
    }
    std::size_t start = end;
    while (start > 0 && !is_separator(workspace[start - 1])) {
        --start;
    }
    const std::string_view name = workspace.substr(start, end - start);
    if (name.empty() || (start == 0 && is_drive(name))) {
        return std::string(workspace);
    }
    return std::string(name);
}

void RuntimeActionMailbox::deliver(const QVariantMap& result) {
    std::lock_guard lock(mutex_);
    if (bridge_) {
        emit bridge_->runtime_signal(result);
    }
}

void RuntimeActionMailbox::close() {
    std::lock_guard lock(mutex_);
    bridge_ = nullptr;
}

QFrame* MainWindow::build_runtime_strip() {
    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("card"));
    auto* layout = new QHBoxLayout(card);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(9);

    auto* icon = new QLabel(QStringLiteral("C"));
    icon->setObjectName(QStringLiteral("runtimeIcon"));
    icon->setAlignment(Qt::AlignCenter);
    icon->setFixedSize(32, 32);
    layout->addWidget(icon);

    std::string runtime;
    std::string model;
    {
        auto lock = settings_->lock();
        runtime = settings_->codex_runtime;
        model = settings_->codex_model;
    }

    auto* column = new QVBoxLayout;
    column->setSpacing(1);
    auto* selector = new QComboBox;
    selector->setObjectName(QStringLiteral("runtimeCombo"));
    selector->addItem(QString::fromUtf8(runtime_label(RUNTIME_CODEX)), QString(RUNTIME_CODEX));
    selector->addItem(QString::fromUtf8(runtime_label(RUNTIME_CODEX_PLUS)),
                      QString(RUNTIME_CODEX_PLUS));
    _select_combo_data(selector, QString::fromStdString(runtime));
    auto* detail = new QLabel;
    detail->setObjectName(QStringLiteral("tinyText"));
    column->addWidget(selector);
    column->addWidget(detail);
    layout->addLayout(column, 1);

    auto* models = new QComboBox;
    models->setObjectName(QStringLiteral("compactCombo"));
    models->setFixedWidth(142);
    models->addItem(QString::fromUtf8(DEFAULT_MODEL_LABEL), QString());
    for (std::string_view name : MODELS) {
        const QString text = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
        models->addItem(text, text);
    }
    _select_combo_data(models, QString::fromStdString(model));
    layout->addWidget(models);

    auto* restart = new QPushButton(tq("restart"));
    restart->setFixedHeight(34);
    restart->setProperty("compact", true);
    // A rebuild during an action keeps the action's state; its end enables the new button.
    restart->setEnabled(_runtime_action.empty());
    layout->addWidget(restart);

    auto* stop = new QPushButton(QStringLiteral("■"));
    stop->setObjectName(QStringLiteral("quietButton"));
    stop->setFixedSize(36, 34);
    stop->setProperty("compact", true);
    stop->setToolTip(QStringLiteral("停止当前 Codex 界面"));
    layout->addWidget(stop);

    // Connected only now, so the selections above never reach the handlers.
    connect(selector, &QComboBox::currentIndexChanged, this, &MainWindow::change_runtime);
    connect(models, &QComboBox::currentIndexChanged, this, &MainWindow::apply_model_selection);
    connect(restart, &QPushButton::clicked, this, &MainWindow::restart_runtime);
    connect(stop, &QPushButton::clicked, this, &MainWindow::stop_runtime);

    runtime_selector_ = selector;
    runtime_detail_ = detail;
    model_selector_ = models;
    restart_button_ = restart;
    runtime_stop_button_ = stop;
    return card;
}

void MainWindow::start_status_timer() {
    status_timer_ = new QTimer(this);
    status_timer_->setInterval(STATUS_INTERVAL_MS);
    connect(status_timer_, &QTimer::timeout, this, &MainWindow::refresh_runtime_status);
    status_timer_->start();
}

std::string MainWindow::saved_runtime() const {
    auto lock = settings_->lock();
    return settings_->codex_runtime;
}

void MainWindow::refresh_runtime_status() {
    if (!runtime_detail_) {
        return;
    }
    std::string runtime;
    std::string model;
    std::string workspace;
    {
        auto lock = settings_->lock();
        runtime = settings_->codex_runtime;
        model = settings_->codex_model;
        workspace = settings_->workspace;
    }
    bool available = false;
    std::string detail;
    try {
        const RuntimeStatus status = runtime_manager_->status(runtime);
        available = status.available;
        detail = status.detail;
    } catch (const std::exception& error) {
        // Only an unsupported runtime name gets here; say so rather than go quiet.
        detail = error.what();
    }
    detail += DETAIL_SEPARATOR;
    detail += model.empty() ? DEFAULT_MODEL_LABEL : model;
    detail += DETAIL_SEPARATOR;
    detail += workspace_display_name(workspace);
    runtime_detail_->setText(QString::fromStdString(detail));

    if (online_badge_) {
        online_badge_->setText(available ? tq("computer_online") : QStringLiteral("未找到 Codex"));
    }
    if (online_text_) {
        online_text_->setText(QStringLiteral("●  ") +
                              (available ? tq("online") : QStringLiteral("离线")));
    }
}

void MainWindow::change_runtime() {
    if (!runtime_selector_) {
        return;
    }
    std::string runtime;
    try {
        runtime = normalize_runtime(runtime_selector_->currentData().toString().toStdString());
    } catch (const std::invalid_argument&) {
        return;  // the selector offers only supported runtimes
    }
    bool available = false;
    try {
        available = runtime_manager_->status(runtime).available;
    } catch (const std::exception&) {
        // A status that cannot be taken finds nothing installed.
    }
    if (runtime == RUNTIME_CODEX_PLUS && !available) {
        {
            // Back on the saved runtime before the box, without coming here again.
            const QSignalBlocker blocker(runtime_selector_.data());
            _select_combo_data(runtime_selector_, QString::fromStdString(saved_runtime()));
        }
        show_message(this, MessageKind::Information, QStringLiteral("未找到 Codex++"),
                     QStringLiteral("这台电脑还没有安装 Codex++，请安装后再选择。"));
        return;
    }
    {
        auto lock = settings_->lock();
        settings_->codex_runtime = runtime;
    }
    save_settings();
    service_->set_runtime(runtime);
    // A conversation of the other runtime cannot be continued here.
    current_conversation_id_.reset();
    if (resume_hint_) {
        resume_hint_->hide();
    }
    refresh_runtime_status();
    // The projects card reloads for the new runtime here once it exists.
}

void MainWindow::apply_model_selection() {
    if (!model_selector_) {
        return;
    }
    const std::string model = model_selector_->currentData().toString().toStdString();
    {
        auto lock = settings_->lock();
        settings_->codex_model = model;
    }
    save_settings();
    service_->set_model(model);
    refresh_runtime_status();
}

void MainWindow::restart_runtime() {
    _run_runtime_action(RUNTIME_ACTION_RESTART);
}

void MainWindow::stop_runtime() {
    if (saved_runtime() == RUNTIME_CODEX &&
        !ask_question(
            this, QStringLiteral("停止 Codex"),
            QStringLiteral("这会关闭 Codex 原生窗口和其中正在运行的任务，确定继续吗？"))) {
        return;
    }
    _run_runtime_action(RUNTIME_ACTION_STOP);
}

void MainWindow::_run_runtime_action(const std::string& action) {
    if (!_runtime_action.empty()) {
        return;
    }
    _runtime_action = action;
    if (restart_button_) {
        restart_button_->setEnabled(false);
    }
    const std::string runtime = saved_runtime();

    // The environment is taken here, on the window thread: the configuration manager belongs
    // to the window, which the thread may outlive.
    Environment environment;
    if (action == RUNTIME_ACTION_RESTART) {
        try {
            environment = config_manager_->environment(runtime);
        } catch (const std::exception& error) {
            emit bridge_->runtime_signal(action_result(false, error.what()));
            return;
        }
    }

    // The thread shares the manager and the mailbox, so closing the window while it runs
    // leaves it nothing dangling; it is detached, so it never holds the program open.
    try {
        std::thread([manager = runtime_manager_, mailbox = runtime_action_mailbox_, action, runtime,
                     environment = std::move(environment)] {
            name_this_thread(RUNTIME_ACTION_THREAD);
            mailbox->deliver(perform_runtime_action(*manager, action, runtime, environment));
        }).detach();
    } catch (const std::exception& error) {
        emit bridge_->runtime_signal(action_result(false, error.what()));
    }
}

void MainWindow::runtime_action_finished(const QVariantMap& result) {
    _runtime_action.clear();
    if (restart_button_) {
        restart_button_->setEnabled(true);
    }
    refresh_runtime_status();

    const QString message = result.value(QStringLiteral("message")).toString();
    if (result.value(QStringLiteral("ok")).toBool()) {
        show_message(this, MessageKind::Information, QStringLiteral("操作完成"),
                     message.isEmpty() ? QStringLiteral("已完成") : message);
    } else {
        show_message(this, MessageKind::Warning, QStringLiteral("操作未完成"),
                     message.isEmpty() ? QStringLiteral("请稍后重试") : message);
    }
}

void MainWindow::toggle_chinese_mode() {
    bool enabled = false;
    {
        auto lock = settings_->lock();
        settings_->chinese_mode = !settings_->chinese_mode;
        enabled = settings_->chinese_mode;
    }
    save_settings();
    service_->set_chinese_mode(enabled);
    // The tool grid's switch shows the new state only in new widgets.
    build_ui();
    apply_style();
}

}  // namespace qm::app
