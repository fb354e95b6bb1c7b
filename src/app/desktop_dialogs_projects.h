#pragma once

// The projects card's dialogs: reading one Codex conversation (and choosing to continue it)
// and making a new project with its first task.

#include <functional>
#include <string>
#include <vector>

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTextBrowser>
#include <QTextEdit>

#include "core/codex_catalog.h"
#include "core/codex_history.h"

namespace qm::app {

inline constexpr const char* CONVERSATION_DIALOG_TITLE = "对话记录";
inline constexpr const char* NO_MESSAGES_HTML = "<p>这个对话暂时没有可显示的文字记录。</p>";
// The same in both themes: the conversation reads like a chat, whatever the window looks like.
// Qt's rich text knows no <section>; the browser gets each one as a <div> of the same class,
// which the second rule styles as the first would style a section.
inline constexpr const char* CONVERSATION_STYLE_SHEET =
    "body { font-family: \"Microsoft YaHei UI\"; color: #e8eaf0; background: #101218; }"
    "section { margin: 10px 0; padding: 14px; border-radius: 7px; line-height: 1.7; }"
    ".userMessage, .codexMessage { margin: 10px 0; padding: 14px; line-height: 1.7; }"
    ".userMessage { background: #2a1820; border: 1px solid #663044; margin-left: 42px; }"
    ".codexMessage { background: #181a21; border: 1px solid #30333e; margin-right: 42px; }"
    "b { display: block; color: #ff7f9e; margin-bottom: 6px; }";

inline constexpr const char* CONVERSATION_BROWSER_STYLE =
    "QTextBrowser { background: #101218; color: #e8eaf0; }";

// The five HTML special characters as character references (the apostrophe as &#x27;), then
// every line feed as <br>: message text is shown literally, never read as markup.
std::string escape_message_html(std::string_view text);

// The messages newest first, one <section> each; NO_MESSAGES_HTML when there are none.
std::string conversation_html(const std::vector<MessageRecord>& messages);

// conversation_html as Qt's rich text draws it: each <section> a <div> of the same class.
std::string conversation_rich_text(const std::vector<MessageRecord>& messages);

class ConversationDialog : public QDialog {
    Q_OBJECT

  public:
    using ContinueCallback = std::function<void(const ConversationRecord&)>;

    ConversationDialog(ConversationRecord conversation, const std::vector<MessageRecord>& messages,
                       ContinueCallback on_continue, QWidget* parent = nullptr);

    QLabel* heading() const { return heading_; }
    QLabel* note() const { return note_; }
    QTextBrowser* browser() const { return browser_; }
    QPushButton* close_button() const { return close_; }
    QPushButton* continue_button() const { return continue_; }

  public slots:
    // Hands the conversation to the callback, then closes as accepted.
    void continue_conversation();

  private:
    ConversationRecord conversation_;
    ContinueCallback on_continue_;

    QPointer<QLabel> heading_;
    QPointer<QLabel> note_;
    QPointer<QTextBrowser> browser_;
    QPointer<QPushButton> close_;
    QPointer<QPushButton> continue_;
};

class NewProjectDialog : public QDialog {
    Q_OBJECT

  public:
    // Throws what stops the project (a refused name, a folder that cannot be made); the
    // dialog shows it and stays open.
    using CreateCallback =
        std::function<void(const std::string& name, const std::string& first_prompt)>;

    explicit NewProjectDialog(CreateCallback on_create, QWidget* parent = nullptr);

    QLineEdit* name_edit() const { return name_; }
    QTextEdit* prompt_edit() const { return prompt_; }
    QPushButton* cancel_button() const { return cancel_; }
    QPushButton* create_button() const { return create_; }

  public slots:
    // The callback with both texts trimmed; closes as accepted unless it failed.
    void create();

  private:
    CreateCallback on_create_;

    QPointer<QLineEdit> name_;
    QPointer<QTextEdit> prompt_;
    QPointer<QPushButton> cancel_;
    QPointer<QPushButton> create_;
};

}  // namespace qm::app
