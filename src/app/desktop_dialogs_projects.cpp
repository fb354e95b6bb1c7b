/*
 * Turns stored conversation messages into escaped HTML for a read-only browser and builds the
 * projects card's two dialogs. conversation_html escapes each message and wraps it in a section,
 * newest first; conversation_rich_text rewrites those sections as divs, which ConversationDialog
 * loads under CONVERSATION_STYLE_SHEET. ConversationDialog hands its record to the continue
 * callback, and NewProjectDialog passes the trimmed name and prompt to the create callback and
 * closes only when it returns without throwing.
 */
#include "app/desktop_dialogs_projects.h"

#include <exception>

#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/desktop_dialogs.h"
#include "core/codex_runtime.h"
#include "core/text.h"

namespace qm::app {

std::string escape_message_html(std::string_view text) {
    std::string out;
    // Room for a few replacements; more are handled by the string's growth.
    out.reserve(text.size() + text.size() / 8);
    // Works byte by byte: UTF-8 continuation and lead bytes are all 0x80 or above and pass through
    // unchanged, so "a<b\n" gives "a&lt;b<br>".
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#x27;";
                break;
            case '\n':
                out += "<br>";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string conversation_html(const std::vector<MessageRecord>& messages) {
    if (messages.empty()) {
        return NO_MESSAGES_HTML;
    }
    std::string html;
    // Walks from the back, so the last record in the vector comes out first.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        // Any role other than ROLE_USER is shown as Codex.
        const bool user = it->role == ROLE_USER;
        html += "<section class=\"";
        html += user ? "userMessage" : "codexMessage";
        html += "\"><b>";
        html += user ? "我" : "Codex";
        html += "</b><div>";
        // Only the content is escaped; class names and speaker labels are fixed strings.
        html += escape_message_html(it->content);
        html += "</div></section>";
    }
    return html;
}

std::string conversation_rich_text(const std::vector<MessageRecord>& messages) {
    // Message text is escaped, so every "<section" here is one of ours.
    std::string html = conversation_html(messages);
    // Both the opening and the closing tags are replaced, so every div stays balanced.
    html = text::replace_all(html, "<section class=", "<div class=");
    return text::replace_all(html, "</section>", "</div>");
}

// ---- ConversationDialog ----

ConversationDialog::ConversationDialog(ConversationRecord conversation,
                                       const std::vector<MessageRecord>& messages,
                                       ContinueCallback on_continue, QWidget* parent)
    : QDialog(parent),
      conversation_(std::move(conversation)),
      on_continue_(std::move(on_continue)) {
    setWindowTitle(QString::fromUtf8(CONVERSATION_DIALOG_TITLE));
    resize(760, 650);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 20, 22, 20);
    // An empty title shows the untitled placeholder instead.
    const std::string title =
        conversation_.title.empty() ? std::string(UNTITLED_CONVERSATION) : conversation_.title;
    heading_ = make_label(QString::fromStdString(title), "dialogTitle", true);
    // Titles are what the user once typed: shown as written, never as markup.
    heading_->setTextFormat(Qt::PlainText);
    layout->addWidget(heading_);

    // Any runtime other than RUNTIME_CODEX_PLUS is labelled as native.
    const std::string runtime_name =
        conversation_.runtime == RUNTIME_CODEX_PLUS ? "Codex++" : "Codex 原生";
    // The count is the number of records passed in, not of those later drawn.
    note_ = make_label(QString::fromStdString(runtime_name + " · 最新内容在上面 · 共 " +
                                              std::to_string(messages.size()) +
                                              " 段文字往来 · 代码和技术日志已隐藏"),
                       "dialogHint", true);
    note_->setTextFormat(Qt::PlainText);
    layout->addWidget(note_);

    browser_ = new QTextBrowser;
    browser_->setObjectName(QStringLiteral("conversationBrowser"));
    // The window's theme would paint the viewport and the text in its own colours; the
    // conversation keeps the sheet's in both themes.
    browser_->setStyleSheet(QString::fromUtf8(CONVERSATION_BROWSER_STYLE));
    // A clicked link leaves the browser on the conversation instead of loading the link into it.
    browser_->setOpenLinks(false);
    // Set before setHtml so the rules apply when the HTML is parsed.
    browser_->document()->setDefaultStyleSheet(QString::fromUtf8(CONVERSATION_STYLE_SHEET));
    browser_->setHtml(QString::fromStdString(conversation_rich_text(messages)));
    layout->addWidget(browser_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    close_ = make_button(QStringLiteral("关闭"), "quietButton");
    continue_ = make_button(QStringLiteral("继续这个对话"));
    // Continuing is offered only when the conversation's workspace still exists.
    continue_->setEnabled(conversation_.workspace_exists);
    connect(close_, &QPushButton::clicked, this, &QDialog::reject);
    connect(continue_, &QPushButton::clicked, this, &ConversationDialog::continue_conversation);
    buttons->addWidget(close_);
    buttons->addWidget(continue_);
    layout->addLayout(buttons);
}

void ConversationDialog::continue_conversation() {
    if (on_continue_) {
        // The callback runs before the dialog closes; the dialog closes as accepted even with no
        // callback.
        on_continue_(conversation_);
    }
    accept();
}

// ---- NewProjectDialog ----

NewProjectDialog::NewProjectDialog(CreateCallback on_create, QWidget* parent)
    : QDialog(parent), on_create_(std::move(on_create)) {
    setWindowTitle(QStringLiteral("新建项目"));
    setModal(true);
    setMinimumWidth(470);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 22);
    layout->addWidget(make_label(QStringLiteral("新建项目"), "dialogTitle"));

    auto* form = new QFormLayout;
    name_ = new QLineEdit;
    name_->setPlaceholderText(QStringLiteral("例如：商品图片整理工具"));
    form->addRow(QStringLiteral("项目名称"), name_);
    prompt_ = new QTextEdit;
    prompt_->setAcceptRichText(false);
    prompt_->setFixedHeight(120);
    prompt_->setPlaceholderText(
        QStringLiteral("先让 Codex 做什么，例如：建立项目基础结构并列出下一步"));
    form->addRow(QStringLiteral("第一项工作"), prompt_);
    layout->addLayout(form);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = make_button(QStringLiteral("取消"), "quietButton");
    create_ = make_button(QStringLiteral("创建并开始"));
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(create_, &QPushButton::clicked, this, &NewProjectDialog::create);
    buttons->addWidget(cancel_);
    buttons->addWidget(create_);
    layout->addLayout(buttons);
}

void NewProjectDialog::create() {
    // Both trimmed here; an empty name is still passed on, and the callback decides whether to
    // refuse it.
    const std::string name = name_->text().trimmed().toStdString();
    const std::string prompt = prompt_->toPlainText().trimmed().toStdString();
    try {
        if (on_create_) {
            on_create_(name, prompt);
        }
    } catch (const std::exception& error) {
        // The input stays, so the user can correct the name and try again.
        show_message(this, MessageKind::Warning, QStringLiteral("无法创建项目"),
                     QString::fromUtf8(error.what()));
        return;
    }
    // Reached only when the callback returned or none was set.
    accept();
}

}  // namespace qm::app
