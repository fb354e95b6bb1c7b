// The window's side of the cloud connection and of the update check.
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QUrl>

#include "app/desktop_dialogs.h"
#include "app/main_window.h"

namespace qm::app {

namespace {

// Delay of the one-shot first check, so the first check comes 4 s after start_update_timers rather
// than a full interval later.
constexpr int FIRST_UPDATE_CHECK_MS = 4000;
// 21600000 ms is 6 hours between the repeating checks.
constexpr int UPDATE_CHECK_INTERVAL_MS = 21600000;

// Converts by dumping to JSON text and reparsing it with QJsonDocument. The replace handler swaps
// invalid UTF-8 for a replacement character instead of throwing. A value that is not an object,
// such as an array or a number, yields an empty map, because object() of a non-object document is
// empty.
QVariantMap to_variant_map(const nlohmann::json& value) {
    const std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object().toVariantMap();
}

nlohmann::json from_variant_map(const QVariantMap& map) {
    const QByteArray text =
        QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Compact);
    // The third argument turns exceptions off, so malformed text yields a discarded value instead
    // of throwing.
    return nlohmann::json::parse(text.toStdString(), nullptr, false);
}

}  // namespace

// The token is read before the connector starts. The settings lock is released by the closing
// brace before save_settings runs.
void MainWindow::start_cloud() {
    const std::string token = secrets_->get("cloud_device_token");
    cloud_->start(token);
    {
        auto lock = settings_->lock();
        settings_->cloud_enabled = true;
    }
    save_settings();
}

// Mirrors start_cloud: it stops the connector, clears cloud_enabled under the lock, then saves.
void MainWindow::stop_cloud() {
    cloud_->stop();
    {
        auto lock = settings_->lock();
        settings_->cloud_enabled = false;
    }
    save_settings();
}

void MainWindow::show_binding_code() {
    std::string token;
    // Reading the secret may throw; the error text is shown as a warning and nothing else happens.
    try {
        token = secrets_->get("cloud_device_token");
    } catch (const std::exception& error) {
        show_message(this, MessageKind::Warning, QStringLiteral("暂时无法生成"),
                     QString::fromStdString(error.what()));
        return;
    }
    // An empty token stops here with an information box, before any request is made.
    if (token.empty()) {
        show_message(this, MessageKind::Information, QStringLiteral("获取手机绑定码"),
                     QStringLiteral("这台电脑还没有云端设备凭证，请先在设置中填写云端设备令牌。"));
        return;
    }
    std::string cloud_url;
    {
        auto lock = settings_->lock();
        cloud_url = settings_->cloud_url;
    }
    std::string code;
    try {
        // Creating and storing the code share one try, so a failure in either shows the warning
        // and the code is not displayed.
        code = create_binding_code(cloud_url, token);
        secrets_->set("cloud_binding_code", code);
    } catch (const std::exception& error) {
        show_message(this, MessageKind::Warning, QStringLiteral("暂时无法生成"),
                     QString::fromStdString(error.what()));
        return;
    }
    show_message(this, MessageKind::Information, QStringLiteral("一次性绑定码"),
                 QString::fromStdString(code));
}

void MainWindow::start_update_timers() {
    // Both timers are parented to the window and call check_for_updates. The repeating one first
    // fires at 6 h, then every 6 h; the single-shot one adds a check at 4 s.
    update_timer_ = new QTimer(this);
    update_timer_->setInterval(UPDATE_CHECK_INTERVAL_MS);
    connect(update_timer_, &QTimer::timeout, this, &MainWindow::check_for_updates);
    update_timer_->start();
    first_update_timer_ = new QTimer(this);
    first_update_timer_->setSingleShot(true);
    first_update_timer_->setInterval(FIRST_UPDATE_CHECK_MS);
    connect(first_update_timer_, &QTimer::timeout, this, &MainWindow::check_for_updates);
    first_update_timer_->start();
}

void MainWindow::check_for_updates() {
    // A false result means a check is already under way, so this call does nothing.
    if (!update_state_.begin_check()) {
        return;
    }
    // The previous request has handed its answer over already (the mark was cleared).
    if (update_thread_.joinable()) {
        // Joining before the assignment below is required, because assigning to a joinable
        // std::thread calls std::terminate.
        update_thread_.join();
    }
    // The lambdas capture plain pointers, not the owners. The result comes back as a QVariantMap
    // through the bridge's update_signal.
    CloudConnector* cloud = cloud_.get();
    Bridge* bridge = bridge_.get();
    update_thread_ = qm::check_for_updates([cloud] { return cloud->client_config(); },
                                           [bridge](const nlohmann::json& result) {
                                               emit bridge->update_signal(to_variant_map(result));
                                           });
}

void MainWindow::apply_client_config(const QVariantMap& result) {
    // The map is turned back into JSON for update_state_. An empty optional means nothing changed,
    // so the UI is left untouched.
    const std::optional<UpdateChange> change =
        update_state_.apply_client_config(from_variant_map(result));
    if (!change) {
        return;
    }
    // The tooltip is stored before show_update_state, which reads it.
    update_tooltip_ = change->tooltip;
    show_update_state();
    // Each notice becomes its own tray message, in order.
    for (const TrayNotice& notice : change->notices) {
        show_tray_notice(notice);
    }
}

void MainWindow::open_update_download() {
    // The URL is whatever update_state_ currently holds; it is passed to the desktop's default
    // handler.
    QDesktopServices::openUrl(QUrl(QString::fromStdString(update_state_.download_url())));
}

void MainWindow::show_update_state() {
    // Without a top bar nothing is drawn, but update_tooltip_ keeps its value.
    if (!top_bar_) {
        return;
    }
    top_bar_->show_update(update_state_.update_available(),
                          QString::fromStdString(update_tooltip_));
}

void MainWindow::show_tray_notice(const TrayNotice& notice) {
    // Without a tray icon the notice is dropped. The warning flag picks the icon, and duration_ms
    // is passed through as the display time.
    if (tray_) {
        tray_->showMessage(QString::fromStdString(notice.title),
                           QString::fromStdString(notice.text),
                           notice.warning ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information,
                           notice.duration_ms);
    }
}

}  // namespace qm::app
