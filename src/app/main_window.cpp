#include "app/main_window.h"

#include <cmath>
#include <cstdio>

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QSystemTrayIcon>
#include <QThreadPool>
#include <QVBoxLayout>

#include "app/app_info.h"
#include "app/assets.h"
#include "app/desktop_dialogs.h"
#include "app/style.h"

namespace qm::app {
namespace {

QString qstr(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The settings file names a runtime by hand sometimes; anything unsupported runs as plain
// Codex (in memory only: the file is corrected by the next save).
void normalise_runtime(AppSettings& settings) {
    auto lock = settings.lock();
    try {
        settings.codex_runtime = normalize_runtime(settings.codex_runtime);
    } catch (const std::invalid_argument&) {
        settings.codex_runtime = RUNTIME_CODEX;
    }
}

}  // namespace

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent) {
    settings_ = std::make_unique<AppSettings>(load_settings());
    normalise_runtime(*settings_);
    secrets_ = std::make_unique<SecretStore>();
    audit_ = std::make_unique<AuditStore>(DATA_DIR() / "audit.db");
    runtime_manager_ = std::make_shared<CodexRuntimeManager>();
    config_manager_ = std::make_unique<CodexConfigManager>(*settings_, *secrets_, std::nullopt,
                                                           runtime_manager_.get());
    translation_service_ = std::make_unique<TranslationService>(*settings_, *secrets_);

    bridge_ = std::make_unique<Bridge>();
    connect(bridge_.get(), &Bridge::log_signal, this, &MainWindow::append_log);
    connect(bridge_.get(), &Bridge::task_signal, this, &MainWindow::update_task);
    connect(bridge_.get(), &Bridge::runtime_signal, this, &MainWindow::runtime_action_finished);
    runtime_action_mailbox_ = std::make_shared<RuntimeActionMailbox>(bridge_.get());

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
    service_ = std::make_unique<CodexService>(
        sandbox, [bridge](const Task& task) { emit bridge->task_signal(task); },
        thread_log_callback(), std::move(options));

    setWindowTitle(QString::fromUtf8(APP_NAME));
    setWindowIcon(QIcon(asset_path(QStringLiteral("quenmoral-ai.ico"))));
    setMinimumSize(MIN_WIDTH, MIN_HEIGHT);
    resize(INITIAL_WIDTH, INITIAL_HEIGHT);

    build_ui();
    build_tray();
    apply_style();

    append_log(QStringLiteral("INFO"),
               QStringLiteral("%1 %2 已启动")
                   .arg(QString::fromUtf8(APP_NAME), QString::fromUtf8(APP_VERSION)),
               QStringLiteral("desktop"));
    start_status_timer();
    // The update timer starts here once the update check exists.
}

MainWindow::~MainWindow() {
    // Dialog work on the shared pool uses the components below; let it end first. (Its
    // results are dropped with the dialogs.)
    QThreadPool::globalInstance()->waitForDone();
    // Stop the worker first: it must not report into a window that is going away.
    service_.reset();
    // A runtime action still under way finishes unseen.
    runtime_action_mailbox_->close();
    bridge_->disconnect(this);
}

std::string MainWindow::t(std::string_view key, const TextValues& values) const {
    std::string language;
    {
        auto lock = settings_->lock();
        language = settings_->ui_language;
    }
    return lookup_text(TEXTS(), language, key, values);
}

QString MainWindow::tq(std::string_view key, const TextValues& values) const {
    return QString::fromStdString(t(key, values));
}

std::string MainWindow::theme() const {
    auto lock = settings_->lock();
    return settings_->theme;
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
    try {
        audit_->add(level.toStdString(), "runtime", message.toStdString(), channel.toStdString());
    } catch (const std::exception& error) {
        // The log is the last place to report to; a broken database must not end the program.
        std::fprintf(stderr, "quenmoral-ai: audit log: %s\n", error.what());
    }
}

void MainWindow::_select_combo_data(QComboBox* combo, const QVariant& value) {
    if (!combo || combo->count() == 0) {
        return;
    }
    const int index = combo->findData(value);
    combo->setCurrentIndex(index >= 0 ? index : 0);
}

bool MainWindow::save_settings() {
    try {
        settings_->save();
        return true;
    } catch (const std::exception& error) {
        show_message(this, MessageKind::Warning, QStringLiteral("无法保存设置"),
                     QString::fromUtf8(error.what()));
        return false;
    }
}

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
    auto* title = new QLabel(tq("workspace"));
    title->setObjectName(QStringLiteral("pageTitle"));
    auto* badge = new QLabel(tq("computer_online"));
    badge->setObjectName(QStringLiteral("onlineBadge"));
    heading->addWidget(title);
    heading->addStretch(1);
    heading->addWidget(badge);
    body->addLayout(heading);
    page_title_ = title;
    online_badge_ = badge;

    body->addWidget(build_runtime_strip());
    body->addWidget(build_tool_grid());
    // The projects card goes between the tool grid and the task card.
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

    // The projects card refreshes here once it exists.
    refresh_runtime_status();
    rebuild_task_list();
}

QFrame* MainWindow::build_top_bar() {
    auto* bar = new QFrame;
    bar->setObjectName(QStringLiteral("topBar"));
    bar->setFixedHeight(48);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(13, 7, 12, 7);
    layout->setSpacing(9);

    auto* mark = new QLabel;
    mark->setFixedSize(30, 30);
    QPixmap picture(asset_path(QStringLiteral("brand-mark.png")));
    if (!picture.isNull()) {
        const qreal ratio = devicePixelRatioF();
        QPixmap scaled =
            picture.scaled(QSize(30, 30) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        scaled.setDevicePixelRatio(ratio);
        mark->setPixmap(scaled);
    }
    layout->addWidget(mark);

    auto* brand = new QLabel(QString::fromUtf8(APP_NAME));
    brand->setObjectName(QStringLiteral("brandName"));
    layout->addWidget(brand);

    auto* online = new QLabel(QStringLiteral("●  ") + tq("online"));
    online->setObjectName(QStringLiteral("onlineText"));
    layout->addWidget(online);
    online_text_ = online;
    layout->addStretch(1);

    auto* language = new QComboBox;
    language->setObjectName(QStringLiteral("compactCombo"));
    language->setFixedWidth(96);
    for (const LanguageOption& option : LANGUAGE_OPTIONS) {
        language->addItem(qstr(option.label), qstr(option.code));
    }
    {
        auto lock = settings_->lock();
        _select_combo_data(language, QString::fromStdString(settings_->ui_language));
    }
    connect(language, &QComboBox::currentIndexChanged, this, &MainWindow::change_language);
    layout->addWidget(language);
    language_combo_ = language;

    // The update button and the settings button join this row with the update check and
    // the settings dialog.
    auto* theme_button = new QPushButton;
    theme_button->setObjectName(QStringLiteral("themeButton"));
    theme_button->setFixedSize(34, 32);
    theme_button->setToolTip(QStringLiteral("切换浅色或深色模式"));
    connect(theme_button, &QPushButton::clicked, this, &MainWindow::toggle_theme);
    layout->addWidget(theme_button);
    theme_button_ = theme_button;
    update_theme_icon();

    return bar;
}

void MainWindow::build_tray() {
    const QIcon icon(asset_path(QStringLiteral("quenmoral-ai.ico")));
    tray_ = new QSystemTrayIcon(icon, this);
    tray_->setToolTip(QString::fromUtf8(APP_NAME));

    tray_menu_ = new QMenu(this);
    QAction* open = tray_menu_->addAction(QStringLiteral("打开QuenmoralAI"));
    connect(open, &QAction::triggered, this, &MainWindow::show_normal);
    // The phone binding code entry joins here with the cloud connector.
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

bool MainWindow::system_tray_available() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void MainWindow::show_tray_message(const QString& title, const QString& text) {
    if (tray_) {
        tray_->showMessage(title, text, QSystemTrayIcon::Information);
    }
}

void MainWindow::quit_application() {
    QCoreApplication::quit();
}

void MainWindow::apply_style() {
    setStyleSheet(QString::fromStdString(build_style_sheet(theme())));
}

void MainWindow::update_theme_icon() {
    if (!theme_button_) {
        return;
    }
    const bool light = is_light_theme(theme());
    const QString icon = light ? QStringLiteral("theme-moon.svg") : QStringLiteral("theme-sun.svg");
    const QString tip = light ? QStringLiteral("切换到深色模式") : QStringLiteral("切换到浅色模式");
    theme_button_->setIcon(QIcon(asset_path(icon)));
    const QSize size = theme_button_->size();
    theme_button_->setIconSize(QSize(static_cast<int>(std::lround(size.width() * 0.52)),
                                     static_cast<int>(std::lround(size.height() * 0.52))));
    theme_button_->setToolTip(tip);
    theme_button_->setAccessibleName(tip);
}

void MainWindow::change_language() {
    if (!language_combo_) {
        return;
    }
    const std::string code = language_combo_->currentData().toString().toStdString();
    {
        auto lock = settings_->lock();
        if (code.empty() || code == settings_->ui_language) {
            return;
        }
        settings_->ui_language = code;
    }
    save_settings();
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

}  // namespace qm::app
