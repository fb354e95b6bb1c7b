/*
 * Lets the user start and stop the phone gateway through Controls, and shows its address, pairing
 * code and QR code while it runs. Every view change goes through refresh, which reads
 * Controls::state and sets visibility, enablement and texts from it. Start and stop run off the
 * window thread through run_async, and set_busy brackets them so both buttons stay disabled until
 * the work ends. A queued connection to the bridge's remote_signal reruns refresh when the gateway
 * draws a new code. start_error_ carries a failed start's message from its handler into the status
 * line.
 */
#include "app/desktop_dialogs_remote.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/bridge.h"
#include "app/desktop_dialogs.h"
#include "app/qr_code.h"

namespace qm::app {

RemoteGatewayDialog::RemoteGatewayDialog(Controls controls, Bridge& bridge, QWidget* parent)
    : AsyncDialog(parent), controls_(std::move(controls)) {
    setWindowTitle(QStringLiteral("手机网页"));
    setModal(true);
    setMinimumWidth(470);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 22);
    layout->setSpacing(10);
    layout->addWidget(make_label(QStringLiteral("手机网页"), "dialogTitle"));
    layout->addWidget(make_label(
        QStringLiteral("开启后，用手机浏览器打开下面的地址，输入配对码，就能从手机给这台电脑"
                       "发送任务、查看进度。手机需要和电脑连在同一个局域网（同一个 Wi-Fi）。"),
        "dialogHint", true));
    // This one status line shows, in turn, the busy text, the running or stopped state, or a
    // failed start's message.
    status_ = make_label(QString(), "sectionTitle", true);
    // It may carry the system's own words about a failed start.
    status_->setTextFormat(Qt::PlainText);
    layout->addWidget(status_);

    running_panel_ = new QWidget;
    auto* panel = new QHBoxLayout(running_panel_);
    panel->setContentsMargins(0, 4, 0, 4);
    panel->setSpacing(18);
    qr_ = new QrCodeView;
    qr_->setFixedSize(200, 200);
    qr_->setToolTip(QStringLiteral("用手机相机扫码打开"));
    panel->addWidget(qr_);
    auto* details = new QVBoxLayout;
    details->setSpacing(4);
    details->addStretch(1);
    details->addWidget(make_label(QStringLiteral("手机地址"), "dialogHint"));
    address_ = make_label(QString(), "phoneAddress");
    address_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    details->addWidget(address_);
    details->addSpacing(10);
    details->addWidget(make_label(QStringLiteral("配对码"), "dialogHint"));
    code_ = make_label(QString(), "pairingCode");
    code_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    details->addWidget(code_);
    details->addWidget(make_label(
        QStringLiteral("每个配对码只能连接一部手机，连接后会自动换新；连续输错 5 次也会换新。"),
        "tinyText", true));
    details->addStretch(1);
    panel->addLayout(details, 1);
    layout->addWidget(running_panel_);

    layout->addWidget(make_label(
        QStringLiteral("请注意：开启期间，同一局域网内的任何设备都能打开这个网页，只有输入过配对码"
                       "的手机才能发送任务。关闭本窗口后手机网页仍会开着，不用时请回到这里停止。"),
        "dialogHint", true));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    close_ = make_button(QStringLiteral("关闭"), "quietButton");
    stop_ = make_button(QStringLiteral("停止手机网页"), "quietButton");
    start_ = make_button(QStringLiteral("开启手机网页"));
    buttons->addWidget(close_);
    buttons->addWidget(stop_);
    buttons->addWidget(start_);
    layout->addLayout(buttons);

    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
    connect(start_, &QPushButton::clicked, this, &RemoteGatewayDialog::start_gateway);
    connect(stop_, &QPushButton::clicked, this, &RemoteGatewayDialog::stop_gateway);
    // New codes are drawn on the gateway's request threads; queued even when the window
    // thread draws one, so no refresh runs inside a start.
    connect(&bridge, &Bridge::remote_signal, this, &RemoteGatewayDialog::refresh,
            Qt::QueuedConnection);

    // Shows the gateway as it is at opening, so one that is already running shows its address and
    // code at once.
    refresh();
}

void RemoteGatewayDialog::refresh() {
    const GatewayState state = controls_.state();
    running_panel_->setVisible(state.running);
    start_->setVisible(!state.running);
    stop_->setVisible(state.running);
    start_->setEnabled(!busy_);
    stop_->setEnabled(!busy_);
    // While busy, the status keeps the text that set_busy put there; only visibility and
    // enablement are updated.
    if (busy_) {
        return;
    }
    if (!state.running) {
        status_->setText(start_error_.isEmpty() ? QStringLiteral("手机网页未开启")
                                                : QStringLiteral("未能开启：") + start_error_);
        // Cleared so that a stopped gateway leaves no old code or address on screen.
        address_->clear();
        code_->clear();
        qr_->set_text(QString());
        return;
    }
    const QString address = QStringLiteral("http://%1:%2")
                                .arg(QString::fromStdString(controls_.local_ip()))
                                .arg(state.port);
    status_->setText(QStringLiteral("手机网页已开启"));
    address_->setText(address);
    code_->setText(QString::fromStdString(state.pairing_code));
    try {
        qr_->set_text(address);
    } catch (const std::exception&) {
        // The address is still there to type.
        qr_->set_text(QString());
    }
}

// busy_ is set before refresh so that refresh reads it; leaving busy passes no text, because
// refresh then writes the status from the state.
void RemoteGatewayDialog::set_busy(bool busy, const QString& text) {
    busy_ = busy;
    if (busy) {
        status_->setText(text);
    }
    refresh();
}

void RemoteGatewayDialog::start_gateway() {
    // Cleared first so that a successful start does not show the previous failure.
    start_error_.clear();
    set_busy(true, QStringLiteral("正在开启手机网页..."));
    // The start function is copied into the task, so the pool thread never reads controls_ through
    // this; its result is ignored because refresh rereads state().
    run_async([start = controls_.start] { return start(); }, [](const GatewayState&) {},
              [this](const QString& message) {
                  start_error_ = message;
                  // Closed meanwhile: the next opening shows the gateway stopped.
                  if (isVisible()) {
                      show_error(message);
                  }
              },
              [this] { set_busy(false, {}); });
}

void RemoteGatewayDialog::stop_gateway() {
    set_busy(true, QStringLiteral("正在停止手机网页..."));
    // Same shape as start_gateway, but with no failure handler and no error to keep.
    run_async([stop = controls_.stop] { stop(); }, [] {}, {}, [this] { set_busy(false, {}); });
}

}  // namespace qm::app
