#pragma once

// The Codex connection dialog (address and key, a real test, writing Codex's configuration)
// and the translation dialog, both opened from the tool grid.

#include <functional>
#include <optional>
#include <string>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTextEdit>

#include "app/async_dialog.h"

namespace qm {
class CodexConfigManager;
class TranslationService;
}  // namespace qm

namespace qm::app {

class CodexConfigDialog : public AsyncDialog {
    Q_OBJECT

  public:
    struct Values {
        std::string address;
        std::string key;
    };

    // `runtime` and `model` are the ones saved when the dialog opens; `on_applied` runs on the
    // window thread after a successful save, also when the dialog was closed meanwhile.
    CodexConfigDialog(CodexConfigManager& manager, std::string runtime, std::string model,
                      std::function<void()> on_applied, QWidget* parent = nullptr);

    // The address and key to use: the typed key, else the stored one. Throws
    // std::invalid_argument "请输入 API Key" when there is neither.
    Values values() const;
    // values(), or nullopt after showing why there are none.
    std::optional<Values> checked_values();

    QLabel* status_label() const { return status_; }
    QLineEdit* address_edit() const { return address_; }
    QLineEdit* key_edit() const { return key_; }
    QPushButton* toggle_button() const { return toggle_; }
    QPushButton* cancel_button() const { return cancel_; }
    QPushButton* test_button() const { return test_; }
    QPushButton* save_button() const { return save_; }

  public slots:
    void refresh_status();
    void toggle_key();
    void set_busy(bool busy, const QString& text = {});
    void test_connection();
    void save_and_apply();

  private:
    CodexConfigManager& manager_;
    std::string runtime_;
    std::string model_;
    std::function<void()> on_applied_;

    QPointer<QLabel> status_;
    QPointer<QLineEdit> address_;
    QPointer<QLineEdit> key_;
    QPointer<QPushButton> toggle_;
    QPointer<QPushButton> cancel_;
    QPointer<QPushButton> test_;
    QPointer<QPushButton> save_;
};

class TranslationDialog : public AsyncDialog {
    Q_OBJECT

  public:
    TranslationDialog(TranslationService& service, const QString& initial_text,
                      QWidget* parent = nullptr);

    QComboBox* language_combo() const { return language_; }
    QTextEdit* source_edit() const { return source_; }
    QTextEdit* result_edit() const { return result_; }
    QPushButton* close_button() const { return close_; }
    QPushButton* translate_button() const { return translate_; }

  public slots:
    void translate();

  private:
    TranslationService& service_;

    QPointer<QComboBox> language_;
    QPointer<QTextEdit> source_;
    QPointer<QTextEdit> result_;
    QPointer<QPushButton> close_;
    QPointer<QPushButton> translate_;
};

}  // namespace qm::app
