#pragma once

// The phone page dialog: starts and stops the phone gateway and, while it runs, shows the
// address a phone on the local network opens, the pairing code and a QR code of the address.

#include <functional>
#include <string>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "app/async_dialog.h"
#include "app/qr_code.h"
#include "core/remote_gateway/remote_gateway.h"

namespace qm::app {

class Bridge;

class RemoteGatewayDialog : public AsyncDialog {
    Q_OBJECT

  public:
    // The window's operations on its gateway. start and stop run on a pool thread.
    struct Controls {
        std::function<GatewayState()> start;
        std::function<void()> stop;
        std::function<GatewayState()> state;
        std::function<std::string()> local_ip;
    };

    // `bridge` tells the dialog when the gateway draws a new pairing code.
    RemoteGatewayDialog(Controls controls, Bridge& bridge, QWidget* parent = nullptr);

    QLabel* status_label() const { return status_; }
    QWidget* running_panel() const { return running_panel_; }
    QLabel* address_label() const { return address_; }
    QLabel* code_label() const { return code_; }
    QrCodeView* qr_view() const { return qr_; }
    QPushButton* start_button() const { return start_; }
    QPushButton* stop_button() const { return stop_; }
    QPushButton* close_button() const { return close_; }

  public slots:
    void start_gateway();
    void stop_gateway();
    // Shows the gateway as it is now.
    void refresh();

  private:
    void set_busy(bool busy, const QString& text);

    Controls controls_;
    bool busy_ = false;
    // Why the last start failed, shown until the next attempt.
    QString start_error_;

    QPointer<QLabel> status_;
    QPointer<QWidget> running_panel_;
    QPointer<QLabel> address_;
    QPointer<QLabel> code_;
    QPointer<QrCodeView> qr_;
    QPointer<QPushButton> start_;
    QPointer<QPushButton> stop_;
    QPointer<QPushButton> close_;
};

}  // namespace qm::app
