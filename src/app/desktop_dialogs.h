#pragma once

// Dialogs of the desktop window: the message boxes every part of the window uses, and the
// pieces the dialog classes are built from.

#include <functional>

#include <QMessageBox>
#include <QString>

class QLabel;
class QPushButton;
class QWidget;

namespace qm::app {

enum class MessageKind { Information, Warning, Critical };

// A modal box with one OK button. The text is shown as plain text: it often carries Codex
// output or file names, which must never be read as markup.
void show_message(QWidget* parent, MessageKind kind, const QString& title, const QString& text);

// A modal question with Yes and No (No is the default); true only when Yes was chosen.
bool ask_question(QWidget* parent, const QString& title, const QString& text);

// For tests: while set, each box is built as usual and handed to the hook instead of being
// run, so nothing waits for a click (a question counts as answered with the button the hook
// clicks, No when it clicks none). Pass an empty function to restore normal boxes.
using MessageBoxHook = std::function<void(QMessageBox& box)>;
void set_message_box_hook(MessageBoxHook hook);

// A label styled by its object name (dialogTitle, dialogHint, ...).
QLabel* make_label(const QString& text, const char* object_name, bool wrap = false);

// A dialog button that Enter in a text field never presses: it must not send what was typed
// or close the dialog by accident.
QPushButton* make_button(const QString& text, const char* object_name = nullptr);

}  // namespace qm::app
