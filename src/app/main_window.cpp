#include "app/main_window.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include "app/app_info.h"
#include "app/assets.h"
#include "app/desktop_dialogs.h"
#include "app/desktop_dialogs_codex.h"
#include "app/desktop_dialogs_extensions.h"
#include "app/desktop_dialogs_projects.h"
#include "app/desktop_dialogs_settings.h"
#include "app/style.h"
#include "core/cloud_connector.h"
#include "core/codex_history.h"
#include "core/runtime_choice.h"
#include "core/text.h"
#include "core/windows_runtime.h"
#include "core/workspace_choice.h"
#include "platform/utf8_path.h"

namespace qm::app {
namespace {

// One line of category "runtime" in the audit log; usable from any thread.
void write_runtime_line(AuditStore& audit, const std::string& level, const std::string& message,
                        const std::string& channel) {
    try {
        audit.add(level, "runtime", message, channel);
    } catch (const std::exception& error) {
        // The log is the last place to report to; a broken database must not end the program.
        std::fprintf(stderr, "quenmoral-ai: audit log: %s\n", error.what());
    }
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : MainWindow(ChatPlatform{}, parent) {}

MainWindow::MainWindow(ChatPlatform chat_platform, QWidget* parent) : QMainWindow(parent) {
    std::error_code config_error;
    const bool first_start = !std::filesystem::exists(CONFIG_PATH(), config_error);
    settings_ = std::make_unique<AppSettings>(load_settings());
    use_supported_runtime(*settings_);
    secrets_ = std::make_unique<SecretStore>();
    audit_ = std::make_unique<AuditStore>(DATA_DIR() / "audit.db");
    if (first_start) {
        // The first task of a new user runs in the default folder, which a new Linux account
        // often lacks.
        if (const auto error = create_default_workspace(*settings_)) {
            append_log(QStringLiteral("WARN"), QString::fromStdString(*error),
                       QStringLiteral("desktop"));
        }
    }
    runtime_manager_ = std::make_shared<CodexRuntimeManager>();
    config_manager_ = std::make_unique<CodexConfigManager>(*settings_, *secrets_, std::nullopt,
                                                           runtime_manager_.get());
    translation_service_ = std::make_unique<TranslationService>(*settings_, *secrets_);

    bridge_ = std::make_unique<Bridge>();
    connect(bridge_.get(), &Bridge::log_signal, this, &MainWindow::append_log);
    connect(bridge_.get(), &Bridge::task_signal, this, &MainWindow::update_task);
    connect(bridge_.get(), &Bridge::progress_signal, this, &MainWindow::update_progress);
    connect(bridge_.get(), &Bridge::runtime_signal, this, &MainWindow::runtime_action_finished);
    connect(bridge_.get(), &Bridge::update_signal, this, &MainWindow::apply_client_config);
    shared_state_ = std::make_unique<SharedWindowState>(*settings_);
    runtime_actions_ =
        std::make_unique<RuntimeActions>(*bridge_, runtime_manager_, *config_manager_);

    CodexServiceOptions options;
    std::string sandbox;
    {
        auto lock = settings_->lock();
        sandbox = settings_->sandbox;
        options.model = settings_->codex_model;
        options.runtime = settings_->codex_runtime;
        options.chinese_mode = settings_->chinese_mode;
    }
    // Codex gets the runtime's CODEX_HOME and, when one is stored, the API key.
    options.environment_provider = [config = config_manager_.get()](const std::string& runtime) {
        return config->environment(runtime);
    };
    options.runtime_manager = runtime_manager_;
    Bridge* bridge = bridge_.get();
    options.on_progress = [bridge](const TaskProgress& progress) {
        emit bridge->progress_signal(progress);
    };
    service_ = std::make_unique<CodexService>(
        sandbox, [bridge](const Task& task) { emit bridge->task_signal(task); },
        thread_log_callback(), std::move(options));
    RemoteGateway::Options gateway_options;
    // Called on a request thread after a pairing or too many wrong codes.
    gateway_options.on_pairing_code = [bridge](const std::string&) {
        emit bridge->remote_signal();
    };
    gateway_ = std::make_unique<RemoteGateway>(*service_, *settings_, *audit_,
                                               thread_log_callback(), std::move(gateway_options));
    cloud_ = std::make_unique<CloudConnector>(*service_, *settings_, thread_log_callback());

    // The handler runs on the listener threads: it reads the window only through the shared
    // state, and writes its refusal line into the audit log itself (the log serialises
    // writers), so the line is there when the refusal reply is sent.
    chat_handler_ = std::make_unique<ChatCommandHandler>(
        *service_, [state = shared_state_.get()] { return state->snapshot(); },
        [audit = audit_.get()](const std::string& level, const std::string& message,
                               const std::string& channel) {
            write_runtime_line(*audit, level, message, channel);
        });
    chat_ = std::make_unique<ChatControl>(*settings_, *secrets_, chat_handler_->callback(),
                                          channel_log_callback(), std::move(chat_platform));

    context_ = std::unique_ptr<WindowContext>(
        new WindowContext{*settings_, *secrets_, *audit_, *runtime_manager_, *config_manager_,
                          *translation_service_, *service_, *shared_state_, std::nullopt});

    setWindowTitle(QString::fromUtf8(APP_NAME));
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    resize(INITIAL_WIDTH, INITIAL_HEIGHT);

    {
        auto lock = settings_->lock();
        qt_translations_.apply(settings_->ui_language);
    }
    build_ui();
    build_tray();
    apply_style();

    append_log(QStringLiteral("INFO"),
               QStringLiteral("%1 %2 已启动")
                   .arg(QString::fromUtf8(APP_NAME), QString::fromUtf8(APP_VERSION)),
               QStringLiteral("desktop"));
    status_timer_ = new QTimer(this);
    status_timer_->setInterval(STATUS_INTERVAL_MS);
    connect(status_timer_, &QTimer::timeout, this, &MainWindow::refresh_runtime_status);
    status_timer_->start();
    start_update_timers();

    bool cloud_enabled = false;
    {
        auto lock = settings_->lock();
        cloud_enabled = settings_->cloud_enabled;
    }
    if (cloud_enabled) {
        // A connection that cannot start (no address or token yet) is left off quietly.
        try {
            start_cloud();
        } catch (const std::exception&) {
        }
    }

    chat_->start_enabled_channels();
}

MainWindow::~MainWindow() {
    // Dialog work on the shared pool uses the components below; let it end first. (Its
    // results are dropped with the dialogs.)
    QThreadPool::globalInstance()->waitForDone();
    // The connector submits to the service and the update check asks the connector: both end
    // before the service does.
    cloud_->shutdown();
    if (update_thread_.joinable()) {
        update_thread_.join();
    }
    cloud_.reset();
    // The gateway's requests use the task service; a running gateway ends its connections
    // here rather than waiting for its clients.
    gateway_.reset();
    // The listeners hand messages to the task service: they end before it does.
    chat_.reset();
    // Stop the worker first: it must not report into a window that is going away.
    service_.reset();
    // A runtime action still under way finishes unseen.
    runtime_actions_.reset();
    bridge_->disconnect(this);
}

std::string MainWindow::t(std::string_view key, const TextValues& values) const {
    return context_->t(key, values);
}

QString MainWindow::tq(std::string_view key, const TextValues& values) const {
    return context_->tq(key, values);
}

std::string MainWindow::theme() const {
    auto lock = settings_->lock();
    return settings_->theme;
}

std::string MainWindow::saved_runtime() const {
    auto lock = settings_->lock();
    return settings_->codex_runtime;
}

QFileDialog* MainWindow::workspace_dialog() const {
    return task_card_ ? task_card_->workspace_dialog() : nullptr;
}

GatewayState MainWindow::start_remote() {
    return gateway_->start();
}

void MainWindow::stop_remote() {
    gateway_->stop();
}

std::string MainWindow::local_ip() const {
    return qm::local_ip();
}

RemoteGatewayDialog::Controls MainWindow::remote_controls() {
    return {[this] { return start_remote(); }, [this] { stop_remote(); },
            [this] { return gateway_->state(); }, [this] { return local_ip(); }};
}

LogCallback MainWindow::thread_log_callback() const {
    Bridge* bridge = bridge_.get();
    return
        [bridge](const std::string& level, const std::string& message, const std::string& channel) {
            emit bridge->log_signal(QString::fromStdString(level), QString::fromStdString(message),
                                    QString::fromStdString(channel));
        };
}

std::function<void(const std::string&)> MainWindow::channel_log_callback() const {
    Bridge* bridge = bridge_.get();
    return [bridge](const std::string& message) {
        emit bridge->log_signal(QStringLiteral("INFO"), QString::fromStdString(message),
                                QStringLiteral("channel"));
    };
}

void MainWindow::append_log(const QString& level, const QString& message, const QString& channel) {
    write_runtime_line(*audit_, level.toStdString(), message.toStdString(), channel.toStdString());
}

void MainWindow::_select_combo_data(QComboBox* combo, const QVariant& value) {
    select_combo_data(combo, value);
}

bool MainWindow::save_settings() {
    try {
        settings_->save();
        return true;
    } catch (const std::exception& error) {
        report_unsaved(this, std::string(error.what()));
        return false;
    }
}

// ---- Layout ----

void MainWindow::build_ui() {
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(build_top_bar());

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto* content = new QWidget;
    auto* body = new QVBoxLayout(content);
    body->setContentsMargins(15, 13, 15, 16);
    body->setSpacing(10);

    auto* heading = new QHBoxLayout;
    page_title_ = new QLabel(tq("workspace"));
    page_title_->setObjectName(QStringLiteral("pageTitle"));
    online_badge_ = new QLabel(tq("computer_online"));
    online_badge_->setObjectName(QStringLiteral("onlineBadge"));
    // Shown with the first runtime status, so it never claims a Codex that is not there.
    if (!runtime_status_shown_) {
        online_badge_->hide();
    }
    heading->addWidget(page_title_);
    heading->addStretch(1);
    heading->addWidget(online_badge_);
    body->addLayout(heading);

    body->addWidget(build_runtime_strip());
    body->addWidget(build_tool_grid());
    body->addWidget(build_projects_card());
    body->addWidget(build_task_card());
    body->addWidget(build_recent_card());
    body->addStretch(1);

    scroll->setWidget(content);
    layout->addWidget(scroll, 1);

    // The old content may be the sender of the signal that asked for this rebuild (the
    // language selector), so it is deleted once control is back in the event loop.
    if (QWidget* old = takeCentralWidget()) {
        old->hide();
        old->deleteLater();
    }
    setCentralWidget(central);

    refresh_projects();
    // At construction the status waits for the first paint (see event()); a rebuild of a
    // shown window refreshes it at once.
    if (runtime_status_shown_) {
        refresh_runtime_status();
    }
    rebuild_task_list();
}

TopBar* MainWindow::build_top_bar() {
    auto* bar = new TopBar(*context_, this);
    connect(bar, &TopBar::language_chosen, this, &MainWindow::change_language);
    connect(bar, &TopBar::theme_toggle_requested, this, &MainWindow::toggle_theme);
    connect(bar, &TopBar::update_download_requested, this, &MainWindow::open_update_download);
    connect(bar, &TopBar::remote_requested, this, &MainWindow::open_remote_gateway);
    connect(bar, &TopBar::settings_requested, this, &MainWindow::open_settings);
    top_bar_ = bar;
    update_theme_icon();
    show_update_state();
    return bar;
}

RuntimeStrip* MainWindow::build_runtime_strip() {
    auto* strip = new RuntimeStrip(*context_, !runtime_action().empty());
    connect(strip, &RuntimeStrip::runtime_chosen, this, &MainWindow::change_runtime);
    connect(strip, &RuntimeStrip::model_chosen, this, &MainWindow::apply_model_selection);
    connect(strip, &RuntimeStrip::restart_requested, this, &MainWindow::restart_runtime);
    connect(strip, &RuntimeStrip::stop_requested, this, &MainWindow::stop_runtime);
    runtime_strip_ = strip;
    return strip;
}

ToolGrid* MainWindow::build_tool_grid() {
    auto* grid = new ToolGrid(*context_);
    connect(grid, &ToolGrid::chinese_mode_clicked, this, &MainWindow::toggle_chinese_mode);
    connect(grid, &ToolGrid::translation_clicked, this, &MainWindow::open_translation);
    connect(grid, &ToolGrid::config_clicked, this, &MainWindow::open_codex_config);
    connect(grid, &ToolGrid::extensions_clicked, this, &MainWindow::open_extensions);
    tool_grid_ = grid;
    return grid;
}

ProjectsCard* MainWindow::build_projects_card() {
    auto* card = new ProjectsCard(*context_);
    connect(card, &ProjectsCard::refresh_requested, this, &MainWindow::refresh_projects);
    connect(card, &ProjectsCard::new_project_requested, this, &MainWindow::open_new_project);
    connect(card, &ProjectsCard::project_item_clicked, this, &MainWindow::project_item_clicked);
    connect(card, &ProjectsCard::conversation_item_activated, this,
            &MainWindow::open_conversation_item);
    projects_card_ = card;
    update_theme_icon();
    return card;
}

TaskCard* MainWindow::build_task_card() {
    auto* card = new TaskCard(*context_);
    connect(card, &TaskCard::workspace_selected, this, &MainWindow::set_workspace);
    task_card_ = card;
    return card;
}

RecentTaskCard* MainWindow::build_recent_card() {
    auto* card = new RecentTaskCard(*context_);
    connect(card, &RecentTaskCard::stop_requested, this, &MainWindow::stop_task);
    recent_tasks_ = card;
    return card;
}

void MainWindow::build_tray() {
    tray_ = new QSystemTrayIcon(app_icon(), this);
    tray_->setToolTip(QString::fromUtf8(APP_NAME));

    tray_menu_ = new QMenu(this);
    QAction* open = tray_menu_->addAction(QStringLiteral("打开QuenmoralAI"));
    connect(open, &QAction::triggered, this, &MainWindow::show_normal);
    QAction* binding = tray_menu_->addAction(QStringLiteral("获取手机绑定码"));
    connect(binding, &QAction::triggered, this, &MainWindow::show_binding_code);
    tray_menu_->addSeparator();
    QAction* quit = tray_menu_->addAction(QStringLiteral("退出"));
    connect(quit, &QAction::triggered, this, &MainWindow::quit_application);
    tray_->setContextMenu(tray_menu_);

    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::DoubleClick) {
                    show_normal();
                }
            });
    tray_->show();
}

void MainWindow::show_normal() {
    showNormal();
    raise();
    activateWindow();
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (quitting_) {
        event->accept();
        return;
    }
    if (!system_tray_available()) {
        // Without a tray nothing could bring the window back or end the program, so closing
        // the window ends it.
        event->accept();
        quit_application();
        return;
    }
    bool to_tray = false;
    {
        auto lock = settings_->lock();
        to_tray = settings_->minimize_to_tray;
    }
    if (to_tray) {
        event->ignore();
        hide();
        show_tray_message(QString::fromUtf8(APP_NAME), QStringLiteral("QuenmoralAI 正在后台运行"));
    } else {
        event->accept();
    }
}

bool MainWindow::event(QEvent* event) {
    const bool handled = QMainWindow::event(event);
    if (event->type() == QEvent::Paint && !first_paint_seen_) {
        // The icon and the first status (which walks the whole process table) wait for the
        // first paint: the user sees the window first, the badge a moment later. Posted, so it
        // runs once this paint is on the screen; the status may already be there (a rebuild).
        first_paint_seen_ = true;
        QTimer::singleShot(0, this, [this] {
            show_window_icon();
            if (!runtime_status_shown_) {
                refresh_runtime_status();
            }
        });
    }
    return handled;
}

void MainWindow::show_window_icon() {
    // Reading the icon file's eight images and handing them to the window system took about
    // a tenth of the start-up; the title bar and task bar get the icon right after the first
    // paint instead of with it. The tray's copy is the one read, so the file is read once.
    const QIcon icon = tray_ ? tray_->icon() : app_icon();
    QApplication::setWindowIcon(icon);
    setWindowIcon(icon);
}

bool MainWindow::system_tray_available() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void MainWindow::show_tray_message(const QString& title, const QString& text) {
    if (tray_) {
        tray_->showMessage(title, text, QSystemTrayIcon::Information);
    }
}

void MainWindow::quit_application() {
    quitting_ = true;
    // exit(), not quit(): quit() first asks every window to close and gives up when one
    // refuses, and a box waiting for an answer may refuse. exit() ends every running loop,
    // the boxes' own too.
    QCoreApplication::exit(0);
}

// ---- Language, theme and style ----

void MainWindow::apply_style() {
    setStyleSheet(QString::fromStdString(build_style_sheet(theme())));
}

void MainWindow::update_theme_icon() {
    const bool light = is_light_theme(theme());
    if (top_bar_) {
        top_bar_->show_theme(light);
    }
    if (projects_card_) {
        projects_card_->show_theme(light);
    }
}

void MainWindow::change_language() {
    if (!top_bar_) {
        return;
    }
    const std::string code = top_bar_->language_combo()->currentData().toString().toStdString();
    {
        auto lock = settings_->lock();
        if (code.empty() || code == settings_->ui_language) {
            return;
        }
        settings_->ui_language = code;
    }
    save_settings();
    qt_translations_.apply(code);
    build_ui();
    apply_style();
}

void MainWindow::toggle_theme() {
    {
        auto lock = settings_->lock();
        settings_->theme = settings_->theme == "dark" ? "light" : "dark";
    }
    save_settings();
    update_theme_icon();
    apply_style();
}

// ---- Task card and recent tasks ----

void MainWindow::choose_workspace() {
    if (task_card_) {
        task_card_->choose_workspace();
    }
}

void MainWindow::set_workspace(const QString& selected) {
    try {
        apply_workspace(selected.toStdString());
    } catch (const std::invalid_argument& error) {
        show_message(this, MessageKind::Warning, QStringLiteral("无法使用这个文件夹"),
                     QString::fromUtf8(error.what()));
    }
}

std::string MainWindow::apply_workspace(const std::string& selected) {
    const WorkspaceChoice choice = qm::choose_workspace(*settings_, selected);
    if (task_card_) {
        task_card_->show_workspace(choice.workspace);
    }
    forget_conversation();
    // The runtime strip's detail line names the folder.
    refresh_runtime_status();
    // The field already shows the new folder; only the file is behind.
    report_unsaved(this, choice.save_error);
    return choice.workspace;
}

void MainWindow::forget_conversation() {
    context_->current_conversation_id.reset();
    if (task_card_) {
        task_card_->hide_resume_hint();
    }
}

void MainWindow::run_prompt() {
    if (task_card_) {
        task_card_->run_prompt();
    }
}

void MainWindow::update_task(const qm::Task& task) {
    rebuild_task_list();
    try {
        audit_->add("INFO", "task", task.id + " " + task.status + ": " + task.prompt, task.channel);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quenmoral-ai: audit log: %s\n", error.what());
    }
    // A finished run may have started or extended a Codex conversation.
    if (task.status == STATUS_DONE) {
        refresh_projects();
    }
}

void MainWindow::update_progress(const qm::TaskProgress& progress) {
    context_->running_progress = progress;
    context_->progress_received = std::chrono::steady_clock::now();
    if (recent_tasks_) {
        recent_tasks_->show_progress();
    }
}

void MainWindow::rebuild_task_list() {
    if (recent_tasks_) {
        recent_tasks_->rebuild();
    }
}

void MainWindow::show_task_result(QListWidgetItem* item) {
    if (recent_tasks_) {
        recent_tasks_->show_task_result(item);
    }
}

void MainWindow::stop_task() {
    if (service_->stop_current()) {
        append_log(QStringLiteral("WARN"), QStringLiteral("已请求停止当前任务"),
                   QStringLiteral("desktop"));
    }
}

// ---- Runtime strip and Chinese mode ----

void MainWindow::refresh_runtime_status() {
    if (!runtime_strip_) {
        return;
    }
    const bool available = runtime_strip_->refresh_status();
    runtime_status_shown_ = true;
    if (online_badge_) {
        online_badge_->setText(available ? tq("computer_online") : QStringLiteral("未找到 Codex"));
        online_badge_->show();
    }
    if (top_bar_) {
        top_bar_->show_online(available);
    }
}

void MainWindow::change_runtime() {
    if (!runtime_strip_ || !runtime_strip_->change_runtime()) {
        return;
    }
    // A conversation of the other runtime cannot be continued here.
    forget_conversation();
    refresh_runtime_status();
    refresh_projects();
}

void MainWindow::apply_model_selection() {
    if (!runtime_strip_) {
        return;
    }
    runtime_strip_->apply_model_selection();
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
    if (!runtime_action().empty()) {
        return;
    }
    if (runtime_strip_) {
        runtime_strip_->set_action_running(true);
    }
    // A failure before the thread runs comes back at once, through runtime_action_finished.
    runtime_actions_->start(action, saved_runtime());
}

void MainWindow::runtime_action_finished(const QVariantMap& result) {
    runtime_actions_->finish();
    if (runtime_strip_) {
        runtime_strip_->set_action_running(false);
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
    const ChineseModeSwitch result = qm::toggle_chinese_mode(*settings_, *service_);
    report_unsaved(this, result.save_error);
    // The tool grid's switch shows the new state only in new widgets.
    build_ui();
    apply_style();
}

// ---- Projects card and its dialogs ----

void MainWindow::refresh_projects() {
    if (!projects_card_) {
        return;
    }
    if (const auto error = projects_card_->reload()) {
        append_log(QStringLiteral("WARN"),
                   QStringLiteral("读取 Codex 对话列表失败：") + QString::fromStdString(*error),
                   QStringLiteral("desktop"));
    }
}

void MainWindow::project_item_clicked(QTreeWidgetItem* item, int /*column*/) {
    if (item && !row_conversation(item)) {
        item->setExpanded(!item->isExpanded());
    }
}

void MainWindow::open_conversation_item(QTreeWidgetItem* item, int /*column*/) {
    if (!item) {
        return;
    }
    const std::optional<ConversationRecord> conversation = row_conversation(item);
    if (!conversation) {
        item->setExpanded(!item->isExpanded());
        return;
    }
    selected_project_conversation_ = conversation;
    const std::string runtime =
        conversation->runtime.empty() ? saved_runtime() : conversation->runtime;
    std::vector<MessageRecord> messages;
    try {
        messages = load_conversation_messages(conversation->thread_id, runtime);
    } catch (const std::exception& error) {
        // Shown as a conversation without messages; the reason goes to the log.
        append_log(QStringLiteral("WARN"),
                   QStringLiteral("读取对话记录失败：") + QString::fromUtf8(error.what()),
                   QStringLiteral("desktop"));
    }
    // The item may be gone when the dialog closes (continuing refreshes the tree), so the
    // dialog holds its own copy of the record.
    ConversationDialog dialog(
        *conversation, messages,
        [this](const ConversationRecord& chosen) { _activate_conversation(chosen); }, this);
    dialog.exec();
}

void MainWindow::_activate_conversation(const ConversationRecord& conversation) {
    if (!conversation.workspace_exists) {
        show_message(this, MessageKind::Information, QStringLiteral("项目目录已失效"),
                     QStringLiteral("这个项目文件夹已经移动或删除，目前只能查看对话。"));
        return;
    }
    std::string runtime;
    try {
        runtime = normalize_runtime(conversation.runtime.empty() ? saved_runtime()
                                                                 : conversation.runtime);
    } catch (const std::invalid_argument& error) {
        append_log(QStringLiteral("WARN"), QString::fromUtf8(error.what()),
                   QStringLiteral("desktop"));
        return;
    }
    if (runtime != saved_runtime()) {
        // The selector's own change handling switches, as for the user's choice.
        if (runtime_strip_) {
            select_combo_data(runtime_strip_->runtime_selector(), QString::fromStdString(runtime));
        }
        if (runtime != saved_runtime()) {
            return;  // refused (Codex++ is not installed); the user has been told why
        }
    }
    try {
        apply_workspace(conversation.workspace);
    } catch (const std::invalid_argument& error) {
        // The folder went away after the catalog was read.
        show_message(this, MessageKind::Warning, QStringLiteral("无法使用这个文件夹"),
                     QString::fromUtf8(error.what()));
        return;
    }
    // After the folder: choosing it forgets the conversation to continue.
    context_->current_conversation_id = conversation.thread_id;
    if (task_card_) {
        task_card_->show_resume_hint(QString::fromStdString(
            "继续对话：" + text::first_code_points(conversation.title, RESUME_HINT_TITLE_LENGTH)));
        task_card_->prompt_edit()->setFocus();
    }
    append_log(QStringLiteral("INFO"),
               QString::fromStdString("已选择继续 " + runtime_label(runtime) + " 对话"),
               QStringLiteral("desktop"));
}

void MainWindow::open_new_project() {
    NewProjectDialog dialog(
        [this](const std::string& name, const std::string& first_prompt) {
            create_project(name, first_prompt);
        },
        this);
    dialog.exec();
}

void MainWindow::create_project(const std::string& name, const std::string& first_prompt) {
    const std::string folder = _create_project_workspace(*settings_, name);
    const std::string prompt =
        first_prompt.empty() ? std::string(NEW_PROJECT_PROMPT) : first_prompt;
    const std::string workspace = apply_workspace(folder);
    // Never the conversation chosen in the card: the task service's own desktop conversation
    // applies, if any.
    forget_conversation();
    service_->submit("desktop", prompt, workspace, {}, {}, std::nullopt, saved_runtime());
}

// ---- Dialogs of the tool grid ----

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
    // Conversations begun under the old provider are not continued under the new one.
    try {
        service_->set_runtime(saved_runtime());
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

void MainWindow::open_extensions() {
    auto* dialog = new ExtensionsDialog(
        *settings_,
        [this](const QString& content, const QString& path) {
            insert_document_content(content, path);
        },
        this);
    dialog->exec();
    dialog->delete_when_idle();
}

void MainWindow::insert_document_content(const QString& content, const QString& path) {
    if (!task_card_) {
        return;
    }
    QTextEdit* prompt = task_card_->prompt_edit();
    prompt->setPlainText(prompt_with_document(prompt->toPlainText(), content, path));
    prompt->setFocus();
}

void MainWindow::open_remote_gateway() {
    auto* dialog = new RemoteGatewayDialog(remote_controls(), *bridge_, this);
    dialog->exec();
    // The gateway keeps running after the dialog closes; a start or stop still under way
    // finishes first.
    dialog->delete_when_idle();
}

// ---- Chat paths and the settings dialog ----

void MainWindow::handle_message(const std::string& channel, const std::string& conversation,
                                const std::string& text, const ReplyCallback& reply) const {
    chat_handler_->handle_message(channel, conversation, text, reply);
}

void MainWindow::start_qq() {
    chat_->start_qq();
}

void MainWindow::start_wechat() {
    chat_->start_wechat();
}

void MainWindow::start_feishu() {
    chat_->start_feishu();
}

void MainWindow::stop_feishu() {
    chat_->stop_feishu();
}

void MainWindow::apply_control_channel() {
    chat_->apply_control_channel();
}

void MainWindow::open_settings() {
    bool registered = false;
    try {
        registered = startup_enabled();
    } catch (const std::exception&) {
        // An unreadable list shows the box unticked; saving writes what the user chose.
    }
    SettingsDialog dialog(
        *settings_, *secrets_, registered,
        [this](const SettingsDialogValues& values) { save_settings_dialog(values); }, this);
    dialog.exec();
}

void MainWindow::save_settings_dialog(const SettingsDialogValues& values) {
    bool cloud_changed = !values.cloud_token.empty();
    bool cloud_was_enabled = false;
    {
        auto lock = settings_->lock();
        cloud_was_enabled = settings_->cloud_enabled;
        cloud_changed = cloud_changed || settings_->cloud_url != values.cloud_url;
        settings_->control_channel = values.channel;
        settings_->feishu_app_id = values.feishu_app_id;
        settings_->feishu_allow_users = values.feishu_users;
        settings_->cloud_url = values.cloud_url;
    }
    set_safe_mode_enabled(values.safe_mode);
    try {
        // An empty secret replaces a stored one: the user cleared the field.
        secrets_->set(SECRET_FEISHU_APP_SECRET, values.feishu_secret);
        // The token field is never filled in: empty means "keep the stored one".
        if (!values.cloud_token.empty()) {
            secrets_->set(SECRET_CLOUD_DEVICE_TOKEN, values.cloud_token);
        }
    } catch (const std::exception& error) {
        report_unsaved(this, std::string(error.what()));
        return;
    }
    if (!save_settings()) {
        return;
    }
    // Start-up registration and the channel share one guard: a failed registration leaves
    // the channel as it was. The cloud connection is independent of both.
    QStringList failures;
    try {
        set_startup(values.startup);
        apply_control_channel();
    } catch (const std::exception& error) {
        failures << QString::fromUtf8(error.what());
    }
    try {
        if (!values.cloud_enabled) {
            if (cloud_was_enabled || cloud_->running()) {
                stop_cloud();
            }
        } else {
            // A running connection keeps the address and token it started with; a new one
            // of either restarts it.
            if (cloud_changed && cloud_->running()) {
                cloud_->stop();
            }
            start_cloud();
        }
    } catch (const std::exception& error) {
        failures << QString::fromUtf8(error.what());
    }
    if (!failures.isEmpty()) {
        show_message(this, MessageKind::Warning, QStringLiteral("部分设置未生效"),
                     failures.join(QLatin1Char('\n')));
    }
}

}  // namespace qm::app
