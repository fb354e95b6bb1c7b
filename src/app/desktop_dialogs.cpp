/*
 * Builds every message box and yes/no question of the window as a plain-text QMessageBox with no
 * pictures on its buttons, then either runs it modally or, while a hook is set, hands it to that
 * hook instead. The hook lives in one function-local static shared by the whole process, so
 * setting it affects every later box until it is cleared. Label and button factories give the
 * dialog classes widgets that are styled by object name.
 */
#include "app/desktop_dialogs.h"

#include <utility>

#include <QAbstractButton>
#include <QIcon>
#include <QLabel>
#include <QPushButton>

namespace qm::app {
namespace {

// Kept as a function-local static, so it is created on first use and a hook set before any box
// exists still applies.
MessageBoxHook& hook() {
    static MessageBoxHook instance;
    return instance;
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
    // Reached only for a value outside the three enumerators, which leaves the box without an
    // icon.
    return QMessageBox::NoIcon;
}

}  // namespace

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
    // With a hook the box is never run, so the caller returns at once and any button stays
    // unclicked unless the hook clicks it.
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
    // A hook that clicks no button leaves clickedButton() null, which the comparison below turns
    // into No.
    if (hook()) {
        hook()(box);
    } else {
        box.exec();
    }
    // Escape and the title bar's close count as No.
    return box.clickedButton() == box.button(QMessageBox::Yes);
}

QLabel* make_label(const QString& text, const char* object_name, bool wrap) {
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromLatin1(object_name));
    label->setWordWrap(wrap);
    return label;
}

// A null object name leaves the button unnamed, so it takes the default button style.
QPushButton* make_button(const QString& text, const char* object_name) {
    auto* button = new QPushButton(text);
    if (object_name) {
        button->setObjectName(QString::fromLatin1(object_name));
    }
    // Without this, a button in a QDialog becomes auto-default and Enter would press it.
    button->setAutoDefault(false);
    return button;
}

}  // namespace qm::app
