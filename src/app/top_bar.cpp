/*
 * Lays out the window's top bar from left to right: brand mark and name, a hidden online
 * indicator, a stretch, the language selector and the update, phone-page, theme and settings
 * buttons. The buttons and the selector only emit signals, and the window acts on them. After the
 * bar is built, the window drives what it shows through show_update, show_online and show_theme.
 * The constructor sets no icon on the theme and settings buttons, so those icons first appear when
 * show_theme runs.
 */
#include "app/top_bar.h"

#include <cmath>

#include <QComboBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QStyle>

#include "app/app_info.h"
#include "app/assets.h"
#include "app/window_context.h"

namespace qm::app {
namespace {

// Uses the view's size, not a closing zero, to give the length of the converted text.
QString qstr(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

TopBar::TopBar(const WindowContext& context, QWidget* parent) : QFrame(parent), context_(context) {
    setObjectName(QStringLiteral("topBar"));
    setFixedHeight(48);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(13, 7, 12, 7);
    layout->setSpacing(9);

    auto* mark = new QLabel;
    mark->setFixedSize(30, 30);
    // When the image cannot be read the label stays empty, and its fixed size keeps the rest of
    // the row in place.
    QPixmap picture = QPixmap::fromImage(read_image(asset_path(QStringLiteral("brand-mark.png"))));
    if (!picture.isNull()) {
        // The mark is scaled to device pixels and then tagged with the ratio: at a ratio of 2 it
        // becomes 60×60 pixels and is still drawn in a 30×30 area, without blur.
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

    online_text_ = new QLabel(QStringLiteral("●  ") + context_.tq("online"));
    online_text_->setObjectName(QStringLiteral("onlineText"));
    // Shown with the first runtime status: never claims "online" before anyone looked.
    online_text_->hide();
    layout->addWidget(online_text_);
    layout->addStretch(1);

    language_ = new QComboBox;
    language_->setObjectName(QStringLiteral("compactCombo"));
    language_->setFixedWidth(96);
    for (const LanguageOption& option : LANGUAGE_OPTIONS) {
        language_->addItem(qstr(option.label), qstr(option.code));
    }
    {
        auto lock = context_.settings.lock();
        // A stored language that is not among the options selects the first entry, 简中.
        select_combo_data(language_, QString::fromStdString(context_.settings.ui_language));
    }
    // Connected only now, so the selection above is no choice of the user's.
    connect(language_, &QComboBox::currentIndexChanged, this, &TopBar::language_chosen);
    layout->addWidget(language_);

    // Shown only while a newer version is known.
    update_button_ = new QPushButton;
    update_button_->setObjectName(QStringLiteral("iconButton"));
    update_button_->setFixedSize(34, 32);
    update_button_->setToolTip(QStringLiteral("发现新版本，点击下载"));
    update_button_->setVisible(false);
    connect(update_button_, &QPushButton::clicked, this, &TopBar::update_download_requested);
    layout->addWidget(update_button_);

    remote_button_ = new QPushButton;
    remote_button_->setObjectName(QStringLiteral("iconButton"));
    remote_button_->setFixedSize(34, 32);
    remote_button_->setIcon(QIcon(QStringLiteral(":/qm/phone.svg")));
    remote_button_->setIconSize(QSize(18, 18));
    remote_button_->setToolTip(QStringLiteral("手机网页"));
    remote_button_->setAccessibleName(QStringLiteral("手机网页"));
    connect(remote_button_, &QPushButton::clicked, this, &TopBar::remote_requested);
    layout->addWidget(remote_button_);

    // The settings button joins this row with the settings dialog.
    theme_button_ = new QPushButton;
    theme_button_->setObjectName(QStringLiteral("themeButton"));
    theme_button_->setFixedSize(34, 32);
    theme_button_->setToolTip(QStringLiteral("切换浅色或深色模式"));
    connect(theme_button_, &QPushButton::clicked, this, &TopBar::theme_toggle_requested);
    layout->addWidget(theme_button_);

    settings_button_ = new QPushButton;
    settings_button_->setObjectName(QStringLiteral("iconButton"));
    settings_button_->setFixedSize(34, 32);
    settings_button_->setToolTip(QStringLiteral("连接与安全设置"));
    settings_button_->setAccessibleName(QStringLiteral("连接与安全设置"));
    settings_button_->setIconSize(QSize(16, 16));
    connect(settings_button_, &QPushButton::clicked, this, &TopBar::settings_requested);
    layout->addWidget(settings_button_);
}

void TopBar::show_update(bool available, const QString& tooltip) {
    // The style's arrow is looked up in the icon theme, which costs the start-up a few
    // milliseconds for a button that is almost always hidden: it is fetched when first shown.
    if (available && update_button_->icon().isNull()) {
        // Once the icon is set it stays, so the lookup happens at most once for each bar.
        update_button_->setIcon(style()->standardIcon(QStyle::SP_ArrowDown));
    }
    update_button_->setToolTip(tooltip);
    // The tooltip is set even when the button is being hidden, so the button already has the right
    // text when it is shown again.
    update_button_->setVisible(available);
}

void TopBar::show_online(bool online) {
    online_text_->setText(QStringLiteral("●  ") +
                          (online ? context_.tq("online") : QStringLiteral("离线")));
    online_text_->show();
}

void TopBar::show_theme(bool light) {
    const QString icon = light ? QStringLiteral("theme-moon.svg") : QStringLiteral("theme-sun.svg");
    const QString tip = light ? QStringLiteral("切换到深色模式") : QStringLiteral("切换到浅色模式");
    theme_button_->setIcon(QIcon(asset_path(icon)));
    // The icon takes 52% of the button's size in each direction: for 34×32 that is lround(17.68)
    // by lround(16.64), that is 18×17.
    const QSize size = theme_button_->size();
    theme_button_->setIconSize(QSize(static_cast<int>(std::lround(size.width() * 0.52)),
                                     static_cast<int>(std::lround(size.height() * 0.52))));
    theme_button_->setToolTip(tip);
    theme_button_->setAccessibleName(tip);
    // The settings icon is drawn again on every theme change, so it follows the new theme too.
    set_line_icon(*settings_button_, QStringLiteral("settings"), light);
}

}  // namespace qm::app
