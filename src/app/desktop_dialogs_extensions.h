#pragma once

// The extensions dialog, opened from the tool grid: a web page check, a document read into
// the task prompt, and the user's Feishu cloud library. Every call into those units runs on
// the pool; results come back to the dialog.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QTabWidget>
#include <QTextEdit>

#include "app/async_dialog.h"
#include "core/feishu_library.h"
#include "core/settings.h"

namespace qm::app {

// The document view shows at most this many characters (code points) of a read document.
inline constexpr std::size_t DOCUMENT_PREVIEW_LENGTH = 20000;

// The task prompt after handing over a document: the current prompt, an empty line and the
// document block, trimmed at both ends (an empty prompt gets the block alone).
QString prompt_with_document(const QString& prompt, const QString& content, const QString& path);

// The document view's text for a read document: kind, parts, and the start of its text.
QString document_preview(const std::string& kind, long long sections, const std::string& text);

// A name from outside made fit to propose as a file name: no folder parts, never empty.
QString safe_file_name(const QString& name, const QString& fallback);

class ExtensionsDialog : public AsyncDialog {
    Q_OBJECT

  public:
    // Takes the document's full text and the path it was read from.
    using InsertDocument = std::function<void(const QString& content, const QString& path)>;

    // `settings` is the window's record; it outlives the dialog and every call it starts.
    ExtensionsDialog(AppSettings& settings, InsertDocument on_insert_document,
                     QWidget* parent = nullptr, FeishuTimeouts feishu_timeouts = {});

    QTabWidget* tabs() const { return tabs_; }
    QPushButton* close_button() const { return close_; }

    QLineEdit* web_address_edit() const { return web_address_; }
    QPushButton* web_check_button() const { return web_check_; }
    QTextEdit* web_result_view() const { return web_result_; }

    QLineEdit* document_path_edit() const { return document_path_; }
    QPushButton* choose_document_button() const { return choose_document_; }
    QTextEdit* document_view() const { return document_view_; }
    QPushButton* insert_document_button() const { return insert_document_; }
    // The full text of the document last read successfully; empty at first.
    const QString& document_text() const { return document_text_; }

    QLabel* feishu_status_label() const { return feishu_status_; }
    QPushButton* feishu_confirm_button() const { return feishu_confirm_; }
    QPushButton* feishu_connect_button() const { return feishu_connect_; }
    QLineEdit* feishu_search_edit() const { return feishu_search_; }
    QPushButton* feishu_search_button() const { return feishu_search_button_; }
    QPushButton* feishu_upload_button() const { return feishu_upload_; }
    QListWidget* feishu_list() const { return feishu_list_; }
    QPushButton* feishu_download_button() const { return feishu_download_; }
    // The device code of the login under way; empty at first.
    const std::string& feishu_device_code() const { return feishu_device_code_; }

    // The search item a result row carries; nullopt for the placeholder rows.
    static std::optional<FeishuItem> row_item(const QListWidgetItem* row);

  public slots:
    void check_web();
    void choose_document();
    void insert_document_content();
    void refresh_feishu_status();
    void begin_feishu_auth();
    void complete_feishu_auth();
    void search_feishu();
    void open_feishu_item(QListWidgetItem* row);
    void upload_feishu();
    void download_feishu();

  private:
    QWidget* build_web_tab();
    QWidget* build_document_tab();
    QWidget* build_feishu_tab();
    void read_document_at(const QString& path);
    void show_feishu_rows(const std::vector<FeishuItem>& items);

    InsertDocument on_insert_document_;
    // Shared with the calls on the pool, which may outlive the dialog.
    std::shared_ptr<FeishuLibrary> feishu_;
    std::string feishu_device_code_;
    QString document_text_;
    // Only the latest read may fill the document tab: an earlier one that ends later would
    // pair its text with the later file's name.
    unsigned document_read_ = 0;

    QPointer<QTabWidget> tabs_;
    QPointer<QPushButton> close_;
    QPointer<QLineEdit> web_address_;
    QPointer<QPushButton> web_check_;
    QPointer<QTextEdit> web_result_;
    QPointer<QLineEdit> document_path_;
    QPointer<QPushButton> choose_document_;
    QPointer<QTextEdit> document_view_;
    QPointer<QPushButton> insert_document_;
    QPointer<QLabel> feishu_status_;
    QPointer<QPushButton> feishu_confirm_;
    QPointer<QPushButton> feishu_connect_;
    QPointer<QLineEdit> feishu_search_;
    QPointer<QPushButton> feishu_search_button_;
    QPointer<QPushButton> feishu_upload_;
    QPointer<QListWidget> feishu_list_;
    QPointer<QPushButton> feishu_download_;
};

}  // namespace qm::app
