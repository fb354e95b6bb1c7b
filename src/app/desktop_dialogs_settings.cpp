/*
 * Shows the stored settings for editing and hands the edited values to a save callback. The
 * constructor copies the settings fields it needs while holding the settings lock, then builds the
 * form from those copies. The App Secret comes from the secret store, and the cloud token field
 * starts empty. values() reads every widget back, trimming text and splitting the user list with
 * split_users, and save passes that result to the callback before closing the dialog as accepted.
 */
#include "app/desktop_dialogs_settings.h"

#include <utility>

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QStringList>
#include <QVBoxLayout>

#include "app/desktop_dialogs.h"
#include "app/texts.h"
#include "app/window_context.h"
#include "core/secret_store.h"
#include "core/settings.h"

namespace qm::app {
namespace {

// label is what the combo shows; value is the item's data, kept as the control channel.
struct ChannelEntry {
    const char* label;
    const char* value;
};

constexpr ChannelEntry CHANNEL_ENTRIES[] = {
    {"飞书", "feishu"},
    {"微信文件传输助手", "wechat"},
    {"QQ 我的手机", "qq"},
};

// Drops leading and trailing whitespace, as is done for every text field that is handed over.
QString trimmed_text(const QLineEdit* edit) {
    return edit->text().trimmed();
}

}  // namespace

// Splits at commas, trims each piece and drops empty ones: " a, ,b ," gives "a" and "b", and an
// empty text gives no users.
std::vector<std::string> split_users(const QString& text) {
    std::vector<std::string> users;
    for (const QString& piece : text.split(QLatin1Char(','))) {
        const QString user = piece.trimmed();
        if (!user.isEmpty()) {
            users.push_back(user.toStdString());
        }
    }
    return users;
}

SettingsDialog::SettingsDialog(const AppSettings& settings, const SecretStore& secrets,
                               bool startup_enabled, SaveCallback on_save, QWidget* parent)
    : QDialog(parent), on_save_(std::move(on_save)) {
    setWindowTitle(QStringLiteral("设置"));
    setModal(true);
    setMinimumWidth(560);

    std::string control_channel;
    std::string app_id;
    QStringList users;
    std::string cloud_url;
    bool cloud_enabled = false;
    {
        // The lock is held only while copying, and is released at the block's end before any
        // widget is built.
        auto lock = settings.lock();
        control_channel = settings.control_channel;
        app_id = settings.feishu_app_id;
        for (const std::string& user : settings.feishu_allow_users) {
            users << QString::fromStdString(user);
        }
        cloud_url = settings.cloud_url;
        cloud_enabled = settings.cloud_enabled;
    }

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 22);
    layout->addWidget(make_label(QStringLiteral("连接与安全"), "dialogTitle"));

    auto* form = new QFormLayout;
    form->setVerticalSpacing(14);
    channel_ = new QComboBox;
    // Each entry's label is read as UTF-8 and its value as Latin-1, the values being plain ASCII
    // keys.
    for (const ChannelEntry& entry : CHANNEL_ENTRIES) {
        channel_->addItem(QString::fromUtf8(entry.label), QString::fromLatin1(entry.value));
    }
    select_combo_data(channel_, QString::fromStdString(control_channel));
    form->addRow(QStringLiteral("远程控制方式"), channel_);

    app_id_ = new QLineEdit(QString::fromStdString(app_id));
    form->addRow(QStringLiteral("飞书 App ID"), app_id_);

    // An unreadable secret comes back empty, like a missing one.
    secret_ = new QLineEdit(QString::fromStdString(secrets.get(SECRET_FEISHU_APP_SECRET)));
    secret_->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("飞书 App Secret"), secret_);

    // Joined with commas, the form split_users reads back, so an unchanged field saves the same
    // list.
    users_ = new QLineEdit(users.join(QLatin1Char(',')));
    users_->setPlaceholderText(QStringLiteral("可留空；多个用户编号用逗号分隔"));
    form->addRow(QStringLiteral("允许使用的飞书用户"), users_);

    cloud_url_ = new QLineEdit(QString::fromStdString(cloud_url));
    form->addRow(QStringLiteral("Quenmoral云地址"), cloud_url_);
    // The stored token is never shown: an empty field keeps it, a typed one replaces it.
    cloud_token_ = new QLineEdit;
    cloud_token_->setEchoMode(QLineEdit::Password);
    form->addRow(QStringLiteral("云端设备令牌"), cloud_token_);
    cloud_ = new QCheckBox(QStringLiteral("连接 Quenmoral 云"));
    cloud_->setChecked(cloud_enabled);
    form->addRow(QString(), cloud_);
    layout->addLayout(form);

    // Opens ticked whatever the window's switch holds: saving turns blocking back on unless
    // the user unticks it here.
    safe_mode_ = new QCheckBox(QStringLiteral("拦截高风险远程命令"));
    safe_mode_->setChecked(true);
    layout->addWidget(safe_mode_);

    const std::string_view startup_text = system_text("start_with_system");
    // Built with an explicit length because a string_view need not end in a null.
    startup_ = new QCheckBox(
        QString::fromUtf8(startup_text.data(), static_cast<qsizetype>(startup_text.size())));
    startup_->setChecked(startup_enabled);
    layout->addWidget(startup_);

    layout->addWidget(make_label(
        QStringLiteral(
            "微信和 QQ 仍需要保留对应会话；飞书机器人和网页工作台无需保持聊天窗口置顶。"),
        "dialogHint", true));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = make_button(QStringLiteral("取消"), "quietButton");
    save_ = make_button(QStringLiteral("保存并连接"));
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    layout->addLayout(buttons);

    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, &SettingsDialog::save);
}

SettingsDialogValues SettingsDialog::values() const {
    SettingsDialogValues values;
    // The item's data, not its shown label, so the value is one of the CHANNEL_ENTRIES values.
    values.channel = channel_->currentData().toString().toStdString();
    values.feishu_app_id = trimmed_text(app_id_).toStdString();
    values.feishu_secret = trimmed_text(secret_).toStdString();
    values.feishu_users = split_users(users_->text());
    values.cloud_url = trimmed_text(cloud_url_).toStdString();
    values.cloud_token = trimmed_text(cloud_token_).toStdString();
    values.cloud_enabled = cloud_->isChecked();
    values.startup = startup_->isChecked();
    values.safe_mode = safe_mode_->isChecked();
    return values;
}

// The callback may be empty; either way, the dialog closes as accepted once the callback has
// returned.
void SettingsDialog::save() {
    if (on_save_) {
        on_save_(values());
    }
    accept();
}

}  // namespace qm::app
