#pragma once

// What every dialog of the desktop window uses: message boxes, labels, buttons, file choosers
// and browser opening, each outside call with one seam through which tests answer it.

#include <functional>

#include <QFileDialog>
#include <QMessageBox>
#include <QString>
#include <QUrl>

class QLabel;
class QPushButton;
class QWidget;

namespace qm::app {

// A label of a dialog, styled by its object name.
QLabel* make_label(const QString& text, const char* object_name, bool wrap = false);

// A dialog button that Enter in a text field never presses (it could send a key or close the
// dialog), styled by its object name when one is given.
QPushButton* make_button(const QString& text, const char* object_name = nullptr);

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

// A modal chooser of one existing file, starting in `folder`, listing what `filter` names (all
// files when empty). The chosen path, or empty when cancelled.
QString choose_open_file(QWidget* parent, const QString& title, const QString& folder,
                         const QString& filter = {});

// A modal chooser of a file to save, proposing `proposed_path`. The chosen path, or empty when
// cancelled.
QString choose_save_file(QWidget* parent, const QString& title, const QString& proposed_path);

// For tests: while set, each chooser is built as usual and handed to the hook instead of being
// run; what the hook returns is the choice (empty: cancelled). Pass an empty function to
// restore normal choosers.
using FileDialogHook = std::function<QString(QFileDialog& dialog)>;
void set_file_dialog_hook(FileDialogHook hook);

// Whether `address` is an http or https address with a host: the only kind the program hands
// to the browser.
bool is_web_address(const QUrl& address);

// Opens a web address in the default browser. Addresses from outside (a tool's answer, a
// search result) may name anything; whatever is not a web address is not opened (false).
bool open_web_address(const QString& address);

// For tests: while set, web addresses go to the hook instead of the browser. Pass an empty
// function to restore the browser.
using BrowserHook = std::function<void(const QUrl& address)>;
void set_browser_hook(BrowserHook hook);

}  // namespace qm::app
