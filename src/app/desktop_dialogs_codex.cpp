/*
 * Two modal dialogs built on AsyncDialog, each reading its input from widgets on the window thread
 * and handing copies of it to a pool thread. CodexConfigDialog fills its status line from the
 * manager's status, checks the address and key (falling back to the stored key), and either tests
 * the endpoint or tests and then writes the configuration. While that runs, set_busy disables both
 * action buttons, and the finished handler re-enables them after the result or error has been
 * delivered. TranslationDialog sends the trimmed source text and the chosen language code to the
 * service and shows the reply as plain text. Each work lambda captures a pointer to the manager or
 * service and copies of the values, never a widget.
 */
#include "app/desktop_dialogs_codex.h"

#include <filesystem>
#include <optional>
#include <stdexcept>

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QVBoxLayout>

#include "app/desktop_dialogs.h"
#include "app/display_text.h"
#include "app/texts.h"
#include "core/codex_config.h"
#include "core/text.h"
#include "core/translation.h"
#include "platform/utf8_path.h"

namespace qm::app {
namespace {

QString qstr(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

// ---- CodexConfigDialog ----

CodexConfigDialog::CodexConfigDialog(CodexConfigManager& manager, std::string runtime,
                                     std::string model, std::function<void()> on_applied,
                                     QWidget* parent)
    : AsyncDialog(parent),
      manager_(manager),
      runtime_(std::move(runtime)),
      model_(std::move(model)),
      on_applied_(std::move(on_applied)) {
    setWindowTitle(QStringLiteral("Codex 配置"));
    setModal(true);
    setMinimumWidth(470);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 22);
    layout->addWidget(make_label(QStringLiteral("Codex 配置"), "dialogTitle"));
    // Left empty here; refresh_status fills it at the end of the constructor.
    status_ = make_label(QString(), "dialogHint", true);
    // It shows the endpoint's own reply, which must never be read as markup.
    status_->setTextFormat(Qt::PlainText);
    layout->addWidget(status_);

    auto* form = new QFormLayout;
    form->setVerticalSpacing(14);
    address_ = new QLineEdit;
    address_->setPlaceholderText(QStringLiteral("https://api.example.com/v1"));
    form->addRow(QStringLiteral("API 地址"), address_);

    auto* key_row = new QHBoxLayout;
    key_ = new QLineEdit;
    key_->setEchoMode(QLineEdit::Password);
    key_->setPlaceholderText(QStringLiteral("已保存可留空，修改时输入新 Key"));
    toggle_ = make_button(QStringLiteral("显示"), "quietButton");
    key_row->addWidget(key_, 1);
    key_row->addWidget(toggle_);
    form->addRow(QStringLiteral("API Key"), key_row);
    layout->addLayout(form);

    const std::string_view note = system_text("secret_storage_note");
    layout->addWidget(
        make_label(QString::fromUtf8(note.data(), qsizetype(note.size())), "dialogHint", true));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = make_button(QStringLiteral("取消"), "quietButton");
    test_ = make_button(QStringLiteral("测试连接"), "quietButton");
    // No object name, so this one takes the default button style that sets it apart from the quiet
    // buttons.
    save_ = make_button(QStringLiteral("保存并应用"));
    buttons->addWidget(cancel_);
    buttons->addWidget(test_);
    buttons->addWidget(save_);
    layout->addLayout(buttons);

    connect(toggle_, &QPushButton::clicked, this, &CodexConfigDialog::toggle_key);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(test_, &QPushButton::clicked, this, &CodexConfigDialog::test_connection);
    connect(save_, &QPushButton::clicked, this, &CodexConfigDialog::save_and_apply);

    // Must come last: it writes into status_ and address_, which only exist from this point on.
    refresh_status();
}

// Builds "label：detail。配置位置：<codex_home>/config.toml" from the status entries, each defaulting to
// an empty string when absent. For example, codex_home "C:/c" shows "C:/c/config.toml".
void CodexConfigDialog::refresh_status() {
    try {
        const auto status = manager_.status(runtime_);
        const std::filesystem::path file =
            platform::utf8_to_path(status.value("codex_home", std::string())) / "config.toml";
        status_->setText(qstr(status.value("label", std::string()) + "：" +
                              status.value("detail", std::string()) + "。配置位置：") +
                         display_text(platform::path_to_utf8(file)));
        // Only an empty field is filled, so an address the user has typed is kept.
        if (address_->text().isEmpty()) {
            address_->setText(display_text(status.value("api_base", std::string())));
        }
    } catch (const std::exception& error) {
        // Any failure to read the status replaces the whole status line with its message.
        status_->setText(QString::fromUtf8(error.what()));
    }
}

void CodexConfigDialog::toggle_key() {
    const bool hidden = key_->echoMode() == QLineEdit::Password;
    key_->setEchoMode(hidden ? QLineEdit::Normal : QLineEdit::Password);
    toggle_->setText(hidden ? QStringLiteral("隐藏") : QStringLiteral("显示"));
}

// Both fields are trimmed. An empty key, for example "  ", falls back to the stored key, and only
// when that is empty too does this throw. The address is not checked here.
CodexConfigDialog::Values CodexConfigDialog::values() const {
    Values values;
    values.address = text::trim(address_->text().toStdString());
    values.key = text::trim(key_->text().toStdString());
    if (values.key.empty()) {
        values.key = text::trim(manager_.stored_api_key());
    }
    if (values.key.empty()) {
        throw std::invalid_argument("请输入 API Key");
    }
    return values;
}

// Turns the throw from values() into a warning box and an empty result, so callers simply return.
std::optional<CodexConfigDialog::Values> CodexConfigDialog::checked_values() {
    try {
        return values();
    } catch (const std::exception& error) {
        show_error(QString::fromUtf8(error.what()));
        return std::nullopt;
    }
}

// An empty text leaves the status line as it is, so the finished handler's set_busy(false) keeps
// the success or error text that was shown just before it.
void CodexConfigDialog::set_busy(bool busy, const QString& text) {
    test_->setEnabled(!busy);
    save_->setEnabled(!busy);
    if (!text.isEmpty()) {
        status_->setText(text);
    }
}

void CodexConfigDialog::test_connection() {
    const std::optional<Values> checked = checked_values();
    if (!checked) {
        return;
    }
    // A copy, taken on the window thread before the work starts, which is why the work never reads
    // the line edits.
    const Values input = *checked;
    set_busy(true, QStringLiteral("正在测试真实 API 连接..."));
    CodexConfigManager* manager = &manager_;
    run_async(
        [manager, input, model = model_] {
            // The reply string becomes the status after "连接成功：". A throw instead goes to
            // show_error while the dialog is open, and the buttons come back either way.
            return manager->test_connection(input.address, input.key, model);
        },
        [this](const std::string& reply) {
            status_->setText(QStringLiteral("连接成功：") + qstr(reply));
        },
        {}, [this] { set_busy(false); });
}

void CodexConfigDialog::save_and_apply() {
    const std::optional<Values> checked = checked_values();
    if (!checked) {
        return;
    }
    const Values input = *checked;
    set_busy(true, QStringLiteral("正在测试并写入本机 Codex..."));
    CodexConfigManager* manager = &manager_;
    run_async(
        [manager, input, model = model_, runtime = runtime_] {
            // Nothing is written unless the endpoint really answers with these values.
            manager->test_connection(input.address, input.key, model);
            // Runs only when the test above returned; a throwing test skips the write entirely.
            return manager->apply(input.address, input.key, model, runtime);
        },
        [this](const std::optional<std::filesystem::path>& backup) {
            // Called before the information box, so the caller reacts to the new configuration
            // even while the box is still waiting for a click.
            if (on_applied_) {
                on_applied_();
            }
            QString message = QStringLiteral("配置已经写入 Codex 与 Codex++ 共用的配置目录。");
            // An empty optional means no backup was reported, and the note is left out.
            if (backup) {
                message += QStringLiteral(" 原配置已自动备份。");
            }
            message += QStringLiteral("\n\n重新启动当前运行方式后即可在其界面中使用。");
            show_message(this, MessageKind::Information, QStringLiteral("配置成功"), message);
            // Reached only after the modal box has been closed.
            accept();
        },
        {}, [this] { set_busy(false); });
}

// ---- TranslationDialog ----

TranslationDialog::TranslationDialog(TranslationService& service, const QString& initial_text,
                                     QWidget* parent)
    : AsyncDialog(parent), service_(service) {
    setWindowTitle(QStringLiteral("内容翻译"));
    setModal(true);
    resize(680, 560);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(22, 20, 22, 20);
    layout->addWidget(make_label(QStringLiteral("内容翻译"), "dialogTitle"));

    auto* target_row = new QHBoxLayout;
    target_row->addWidget(new QLabel(QStringLiteral("翻译为")));
    language_ = new QComboBox;
    // Each item shows the language name and carries its code as item data, which translate() reads
    // back; the first entry is the default.
    for (const auto& [code, name] : LANGUAGES) {
        language_->addItem(qstr(name), qstr(code));
    }
    language_->setCurrentIndex(0);
    target_row->addWidget(language_);
    target_row->addStretch(1);
    layout->addLayout(target_row);

    source_ = new QTextEdit;
    source_->setAcceptRichText(false);
    source_->setPlainText(initial_text);
    source_->setPlaceholderText(QStringLiteral("粘贴 Codex 回复、网页文字或其他内容"));
    layout->addWidget(source_, 1);

    result_ = new QTextEdit;
    result_->setReadOnly(true);
    result_->setAcceptRichText(false);
    result_->setPlaceholderText(QStringLiteral("翻译结果会显示在这里"));
    layout->addWidget(result_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    close_ = make_button(QStringLiteral("关闭"), "quietButton");
    translate_ = make_button(QStringLiteral("开始翻译"));
    buttons->addWidget(close_);
    buttons->addWidget(translate_);
    layout->addLayout(buttons);

    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
    connect(translate_, &QPushButton::clicked, this, &TranslationDialog::translate);
}

void TranslationDialog::translate() {
    // Trimming first means text made only of whitespace counts as empty and sends nothing.
    const std::string content = text::trim(source_->toPlainText().toStdString());
    if (content.empty()) {
        show_error(QStringLiteral("请输入需要翻译的内容"));
        return;
    }
    const std::string target = language_->currentData().toString().toStdString();
    // The disabled button blocks a second request until the finished handler restores it, after
    // either the result or the error.
    translate_->setEnabled(false);
    translate_->setText(QStringLiteral("翻译中..."));
    TranslationService* service = &service_;
    run_async([service, content, target] { return service->translate(content, target); },
              [this](const std::string& translated) { result_->setPlainText(qstr(translated)); },
              {},
              [this] {
                  translate_->setEnabled(true);
                  translate_->setText(QStringLiteral("开始翻译"));
              });
}

}  // namespace qm::app
