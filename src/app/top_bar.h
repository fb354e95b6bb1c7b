#pragma once

// The window's top bar: brand, online indicator, language selector, update button, the
// phone page entry, theme and settings buttons.

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

namespace qm::app {

struct WindowContext;

class TopBar : public QFrame {
    Q_OBJECT

  public:
    // `parent` is the window, so the brand mark is drawn for its screen.
    explicit TopBar(const WindowContext& context, QWidget* parent = nullptr);

    QLabel* online_text() const { return online_text_; }
    QComboBox* language_combo() const { return language_; }
    QPushButton* remote_button() const { return remote_button_; }
    QPushButton* theme_button() const { return theme_button_; }
    QPushButton* settings_button() const { return settings_button_; }
    QPushButton* update_button() const { return update_button_; }

    // The update button with its tooltip, shown only while a newer version is known.
    void show_update(bool available, const QString& tooltip);
    // "●  " and the online word, or "离线"; hidden until the first call.
    void show_online(bool online);
    // The button offers the theme the window is not in.
    // The theme button's icon, and the settings icon in the theme's text colour.
    void show_theme(bool light);

  signals:
    void language_chosen();
    void theme_toggle_requested();
    void update_download_requested();
    void remote_requested();
    void settings_requested();

  private:
    const WindowContext& context_;
    QPointer<QLabel> online_text_;
    QPointer<QComboBox> language_;
    QPointer<QPushButton> remote_button_;
    QPointer<QPushButton> theme_button_;
    QPointer<QPushButton> settings_button_;
    QPointer<QPushButton> update_button_;
};

}  // namespace qm::app
