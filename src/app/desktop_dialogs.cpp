#include "app/desktop_dialogs.h"

#include <utility>

#include <QAbstractButton>
#include <QDesktopServices>
#include <QFileInfo>
#include <QIcon>
#include <QLabel>
#include <QPushButton>

namespace qm::app {
namespace {

MessageBoxHook& hook() {
    static MessageBoxHook instance;
    return instance;
}

FileDialogHook& file_dialog_hook() {
    static FileDialogHook instance;
    return instance;
}

BrowserHook& browser_hook() {
    static BrowserHook instance;
    return instance;
}

QString run_file_dialog(QFileDialog& dialog) {
    if (file_dialog_hook()) {
        return file_dialog_hook()(dialog);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().constFirst();
}

QMessageBox::Icon icon_for(MessageKind kind) {
    switch (kind) {
        case MessageKind::Information:
            return QMessageBox::Information;
        case MessageKind::Warning:
            return QMessageBox::Warning;
        case MessageKind::Critical:
            return QMessageBox::Critical;
    }
    return QMessageBox::NoIcon;
}

}  // namespace

QLabel* make_label(const QString& text, const char* object_name, bool wrap) {
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromLatin1(object_name));
    label->setWordWrap(wrap);
    return label;
}

QPushButton* make_button(const QString& text, const char* object_name) {
    auto* button = new QPushButton(text);
    if (object_name) {
        button->setObjectName(QString::fromLatin1(object_name));
    }
    button->setAutoDefault(false);
    return button;
}

void set_message_box_hook(MessageBoxHook new_hook) {
    hook() = std::move(new_hook);
}

void show_message(QWidget* parent, MessageKind kind, const QString& title, const QString& text) {
    QMessageBox box(icon_for(kind), title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    // Some Linux styles put a stock picture on the OK button; the program's buttons are text.
    for (QAbstractButton* button : box.buttons()) {
        button->setIcon(QIcon());
    }
    if (hook()) {
        hook()(box);
        return;
    }
    box.exec();
}

bool ask_question(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    for (QAbstractButton* button : box.buttons()) {
        button->setIcon(QIcon());
    }
    if (hook()) {
        hook()(box);
    } else {
        box.exec();
    }
    // Escape and the title bar's close count as No.
    return box.clickedButton() == box.button(QMessageBox::Yes);
}

void set_file_dialog_hook(FileDialogHook new_hook) {
    file_dialog_hook() = std::move(new_hook);
}

QString choose_open_file(QWidget* parent, const QString& title, const QString& folder,
                         const QString& filter) {
    QFileDialog dialog(parent, title, folder, filter);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    return run_file_dialog(dialog);
}

QString choose_save_file(QWidget* parent, const QString& title, const QString& proposed_path) {
    const QFileInfo proposed(proposed_path);
    QFileDialog dialog(parent, title, proposed.absolutePath());
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.selectFile(proposed.fileName());
    return run_file_dialog(dialog);
}

void set_browser_hook(BrowserHook new_hook) {
    browser_hook() = std::move(new_hook);
}

bool is_web_address(const QUrl& address) {
    const QString scheme = address.scheme().toLower();
    return address.isValid() &&
           (scheme == QStringLiteral("http") || scheme == QStringLiteral("https")) &&
           !address.host().isEmpty();
}

bool open_web_address(const QString& address) {
    const QUrl url(address.trimmed(), QUrl::StrictMode);
    if (!is_web_address(url)) {
        return false;
    }
    if (browser_hook()) {
        browser_hook()(url);
        return true;
    }
    return QDesktopServices::openUrl(url);
}

}  // namespace qm::app
