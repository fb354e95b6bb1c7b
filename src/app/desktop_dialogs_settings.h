#pragma once

// The settings dialog: the remote control channel, the Feishu bot's credentials and allowed
// users, the cloud address, the high-risk blocking switch and start with the system. The
// window's save handler applies what it hands over.

#include <functional>
#include <string>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QString>

namespace qm {
class AppSettings;
class SecretStore;
}  // namespace qm

namespace qm::app {

// What the dialog hands to the save callback.
struct SettingsDialogValues {
    std::string channel;                    // "feishu", "wechat" or "qq"
    std::string feishu_app_id;              // trimmed
    std::string feishu_secret;              // trimmed
    std::vector<std::string> feishu_users;  // split at ",", trimmed, empty pieces dropped
    std::string cloud_url;                  // trimmed
    std::string cloud_token;                // trimmed; empty keeps the stored token
    bool cloud_enabled = false;
    bool startup = false;
    bool safe_mode = true;
};

// The users field's text as the list it stands for.
std::vector<std::string> split_users(const QString& text);

class SettingsDialog : public QDialog {
    Q_OBJECT

  public:
    using SaveCallback = std::function<void(const SettingsDialogValues& values)>;

    // Shows the settings and the stored App Secret as they are now; `startup_enabled` is
    // whether the program is registered to start with the system.
    SettingsDialog(const AppSettings& settings, const SecretStore& secrets, bool startup_enabled,
                   SaveCallback on_save, QWidget* parent = nullptr);

    SettingsDialogValues values() const;

    QComboBox* channel_combo() const { return channel_; }
    QLineEdit* app_id_edit() const { return app_id_; }
    QLineEdit* secret_edit() const { return secret_; }
    QLineEdit* users_edit() const { return users_; }
    QLineEdit* cloud_url_edit() const { return cloud_url_; }
    QLineEdit* cloud_token_edit() const { return cloud_token_; }
    QCheckBox* cloud_box() const { return cloud_; }
    QCheckBox* safe_mode_box() const { return safe_mode_; }
    QCheckBox* startup_box() const { return startup_; }
    QPushButton* cancel_button() const { return cancel_; }
    QPushButton* save_button() const { return save_; }

  public slots:
    // Hands the values to the save callback, then closes as accepted. Whatever the callback
    // shows (a warning) shows while the dialog is still open.
    void save();

  private:
    SaveCallback on_save_;

    QPointer<QComboBox> channel_;
    QPointer<QLineEdit> app_id_;
    QPointer<QLineEdit> secret_;
    QPointer<QLineEdit> users_;
    QPointer<QLineEdit> cloud_url_;
    QPointer<QLineEdit> cloud_token_;
    QPointer<QCheckBox> cloud_;
    QPointer<QCheckBox> safe_mode_;
    QPointer<QCheckBox> startup_;
    QPointer<QPushButton> cancel_;
    QPointer<QPushButton> save_;
};

}  // namespace qm::app
