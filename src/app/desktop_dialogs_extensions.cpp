/*
 * Builds the three-tab extensions dialog and runs each tab's work: a web page check, a document
 * read whose full text goes to a callback, and the Feishu library's login, search, upload and
 * download. Each slot disables or relabels its controls, copies what it needs out of the widgets,
 * hands the blocking call to run_async and fills the widgets in the success callback. The Feishu
 * work lambdas capture a copy of the shared feishu_ pointer, not the dialog. Search results travel
 * from show_feishu_rows to row_item as a QVariantMap stored under Qt::UserRole on each list row,
 * keyed by ITEM_KEYS.
 */
#include "app/desktop_dialogs_extensions.h"

#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariantMap>

#include "app/desktop_dialogs.h"
#include "app/display_text.h"
#include "core/document_reader.h"
#include "core/text.h"
#include "core/web_checker.h"
#include "platform/paths.h"
#include "platform/utf8_path.h"

namespace qm::app {
namespace {

// QString::fromStdString reads the bytes as UTF-8; every std::string from the core units passes
// through here.
QString qstr(const std::string& text) {
    return QString::fromStdString(text);
}

// A filesystem path as a QString, by way of its UTF-8 form, for use as a file dialog's starting
// folder.
QString path_text(const std::filesystem::path& path) {
    return qstr(platform::path_to_utf8(path));
}

// A Qt file-dialog filter: a label, then space-separated patterns in parentheses; these are the
// types choose_document offers.
constexpr const char* DOCUMENT_FILTER =
    "支持的文件 (*.pdf *.docx *.xlsx *.xlsm *.txt *.md *.csv *.json *.png *.jpg *.jpeg *.webp "
    "*.bmp *.tif *.tiff)";
// The check button's resting label, set when the tab is built and again when a check ends, so both
// places show the same text.
constexpr const char* WEB_CHECK_TEXT = "检查网页";
// Shown in the status label until the first status answer replaces it.
constexpr const char* FEISHU_CHECKING = "正在检查飞书连接...";
// FEISHU_SEARCHING and FEISHU_NOTHING_FOUND become list rows with no UserRole data, so row_item
// returns nullopt for them.
constexpr const char* FEISHU_SEARCHING = "正在搜索飞书资料...";
constexpr const char* FEISHU_NOTHING_FOUND = "没有找到符合条件的资料";
// The keys of a search item, in their order.
constexpr const char* ITEM_KEYS[] = {"name", "type", "token", "url", "updated_at"};

// One line per field, with an empty line after the summary; the viewport flag becomes one of two
// fixed words and each count is put in by %1, so a form_count of 2 yields the form line with 2 in
// it.
QString web_report(const WebCheckResult& result) {
    QStringList lines;
    lines << QStringLiteral("检查结果：") + qstr(result.summary) << QString()
          << QStringLiteral("页面标题：") + qstr(result.title)
          << QStringLiteral("页面简介：") + qstr(result.description)
          << QStringLiteral("手机适配：") + (result.has_mobile_viewport
                                                 ? QStringLiteral("已适配")
                                                 : QStringLiteral("需要补充"))
          << QStringLiteral("表单：%1 个").arg(result.form_count)
          << QStringLiteral("链接：%1 个").arg(result.link_count)
          << QStringLiteral("图片：%1 张").arg(result.image_count);
    // Plain text for web_result_, which takes no rich text; there is no trailing line feed.
    return lines.join(QLatin1Char('\n'));
}

// The stretch of factor 1 before the widget pushes it to the right edge; the caller's addLayout
// takes ownership of the row.
QHBoxLayout* right_aligned(QWidget* widget) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(widget);
    return row;
}

}  // namespace

// Only the file's last component is named: a path of C:/docs/plan.pdf gives plan.pdf, split by the
// filesystem path rules after utf8_to_path.
QString prompt_with_document(const QString& prompt, const QString& content, const QString& path) {
    const std::string name =
        platform::path_to_utf8(platform::utf8_to_path(path.toStdString()).filename());
    const QString addition = QStringLiteral("请结合下面文件内容完成任务。文件名称：") + qstr(name) +
                             QStringLiteral("\n\n") + content;
    // The outer trim drops the leading empty line when the prompt is empty: "" plus the line
    // breaks plus the block leaves the block alone.
    return (prompt.trimmed() + QStringLiteral("\n\n") + addition).trimmed();
}

// Cut by code points through the text helpers, so a multi-byte UTF-8 character is never split.
QString document_preview(const std::string& kind, long long sections, const std::string& text) {
    QString preview = qstr(text::first_code_points(text, DOCUMENT_PREVIEW_LENGTH));
    // The note is added only past the limit: 20001 code points show the first 20000 plus the note,
    // exactly 20000 show all without it.
    if (text::code_point_count(text) > DOCUMENT_PREVIEW_LENGTH) {
        preview += QStringLiteral("\n\n（预览只显示前面部分，交给 Codex 时会使用完整文字）");
    }
    return qstr(kind) + QStringLiteral(" · %1 个部分").arg(sections) + QStringLiteral("\n\n") +
           preview;
}

// Each slash, backslash or control character below 0x20 becomes an underscore, then the result is
// trimmed: "a/b\\c" gives "a_b_c".
QString safe_file_name(const QString& name, const QString& fallback) {
    QString safe;
    safe.reserve(name.size());
    for (const QChar c : name) {
        // A separator would make the name a path into another folder.
        const bool unfit = c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20;
        safe += unfit ? QLatin1Char('_') : c;
    }
    safe = safe.trimmed();
    // Checked after trimming, so "   ", "." and ".." all fall back; "a/.." is already "a_.." and
    // is kept.
    if (safe.isEmpty() || safe == QStringLiteral(".") || safe == QStringLiteral("..")) {
        return fallback;
    }
    return safe;
}

// feishu_ is made here from the settings and timeouts, before any tab exists, and lives as long as
// the last pool call holding it.
ExtensionsDialog::ExtensionsDialog(AppSettings& settings, InsertDocument on_insert_document,
                                   QWidget* parent, FeishuTimeouts feishu_timeouts)
    : AsyncDialog(parent),
      on_insert_document_(std::move(on_insert_document)),
      feishu_(std::make_shared<FeishuLibrary>(settings, feishu_timeouts)) {
    setWindowTitle(QStringLiteral("扩展能力"));
    setModal(true);
    resize(720, 600);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 18);
    layout->addWidget(make_label(QStringLiteral("扩展能力"), "dialogTitle"));
    layout->addWidget(
        make_label(QStringLiteral("首发只保留网页检查、文档读取和本人飞书资料库，不建立全网索引。"),
                   "dialogHint", true));

    // Each build_ method fills the member pointers the slots later use, so the tabs must exist
    // before refresh_feishu_status runs.
    tabs_ = new QTabWidget;
    tabs_->addTab(build_web_tab(), QStringLiteral("网页检查"));
    tabs_->addTab(build_document_tab(), QStringLiteral("文档读取"));
    tabs_->addTab(build_feishu_tab(), QStringLiteral("飞书资料库"));
    layout->addWidget(tabs_, 1);

    close_ = make_button(QStringLiteral("关闭"), "quietButton");
    connect(close_, &QPushButton::clicked, this, &QDialog::accept);
    layout->addLayout(right_aligned(close_));

    // Starts the first status call; it needs feishu_status_, made by build_feishu_tab above.
    refresh_feishu_status();
}

QWidget* ExtensionsDialog::build_web_tab() {
    // The widgets are made without a parent; adding them to the tab's layouts makes the tab their
    // parent.
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    auto* row = new QHBoxLayout;
    web_address_ = new QLineEdit;
    web_address_->setPlaceholderText(QStringLiteral("https://www.example.com"));
    web_check_ = make_button(QString::fromUtf8(WEB_CHECK_TEXT));
    row->addWidget(web_address_, 1);
    row->addWidget(web_check_);
    layout->addLayout(row);
    web_result_ = new QTextEdit;
    web_result_->setReadOnly(true);
    web_result_->setAcceptRichText(false);
    web_result_->setPlaceholderText(
        QStringLiteral("会检查页面标题、手机适配、表单、链接和图片说明。"));
    layout->addWidget(web_result_, 1);
    connect(web_check_, &QPushButton::clicked, this, &ExtensionsDialog::check_web);
    return tab;
}

QWidget* ExtensionsDialog::build_document_tab() {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);
    auto* row = new QHBoxLayout;
    document_path_ = new QLineEdit;
    // Read-only so the field only changes through read_document_at and always names the file whose
    // read was started last.
    document_path_->setReadOnly(true);
    document_path_->setPlaceholderText(QStringLiteral("选择 PDF、Word、Excel、文字文件或图片"));
    choose_document_ = make_button(QStringLiteral("选择文件"));
    row->addWidget(document_path_, 1);
    row->addWidget(choose_document_);
    layout->addLayout(row);
    document_view_ = new QTextEdit;
    document_view_->setReadOnly(true);
    document_view_->setAcceptRichText(false);
    layout->addWidget(document_view_, 1);
    insert_document_ = make_button(QStringLiteral("把文字交给 Codex"));
    // Off until a read succeeds; read_document_at turns it off again for each new read.
    insert_document_->setEnabled(false);
    layout->addLayout(right_aligned(insert_document_));
    connect(choose_document_, &QPushButton::clicked, this, &ExtensionsDialog::choose_document);
    connect(insert_document_, &QPushButton::clicked, this,
            &ExtensionsDialog::insert_document_content);
    return tab;
}

QWidget* ExtensionsDialog::build_feishu_tab() {
    auto* tab = new QWidget;
    auto* layout = new QVBoxLayout(tab);

    auto* header = new QHBoxLayout;
    feishu_status_ = new QLabel(QString::fromUtf8(FEISHU_CHECKING));
    // It may show the tool's own error text, which must never be read as markup.
    feishu_status_->setTextFormat(Qt::PlainText);
    feishu_status_->setWordWrap(true);
    feishu_confirm_ = make_button(QStringLiteral("我已授权"), "quietButton");
    // Off until begin_feishu_auth receives a device code.
    feishu_confirm_->setEnabled(false);
    feishu_connect_ = make_button(QStringLiteral("连接飞书"));
    header->addWidget(feishu_status_, 1);
    header->addWidget(feishu_confirm_);
    header->addWidget(feishu_connect_);
    layout->addLayout(header);

    auto* search_row = new QHBoxLayout;
    feishu_search_ = new QLineEdit;
    feishu_search_->setPlaceholderText(QStringLiteral("搜索本人有权限查看的飞书资料"));
    feishu_search_button_ = make_button(QStringLiteral("搜索资料"));
    feishu_upload_ = make_button(QStringLiteral("上传文件"), "quietButton");
    search_row->addWidget(feishu_search_, 1);
    search_row->addWidget(feishu_search_button_);
    search_row->addWidget(feishu_upload_);
    layout->addLayout(search_row);

    feishu_list_ = new QListWidget;
    layout->addWidget(feishu_list_, 1);
    feishu_download_ = make_button(QStringLiteral("下载选中的资料"));
    layout->addLayout(right_aligned(feishu_download_));

    connect(feishu_connect_, &QPushButton::clicked, this, &ExtensionsDialog::begin_feishu_auth);
    connect(feishu_confirm_, &QPushButton::clicked, this, &ExtensionsDialog::complete_feishu_auth);
    connect(feishu_search_button_, &QPushButton::clicked, this, &ExtensionsDialog::search_feishu);
    connect(feishu_upload_, &QPushButton::clicked, this, &ExtensionsDialog::upload_feishu);
    connect(feishu_download_, &QPushButton::clicked, this, &ExtensionsDialog::download_feishu);
    connect(feishu_list_, &QListWidget::itemDoubleClicked, this,
            &ExtensionsDialog::open_feishu_item);
    return tab;
}

// ---- web page ----

void ExtensionsDialog::check_web() {
    // Copied into the lambda so the pool never touches a widget.
    const std::string address = web_address_->text().toStdString();
    web_check_->setEnabled(false);
    web_check_->setText(QStringLiteral("检查中..."));
    run_async(
        [address] { return check_webpage(address); },
        [this](const WebCheckResult& result) { web_result_->setPlainText(web_report(result)); }, {},
        [this] {
            // The last callback restores the button; the error slot before it is left empty.
            web_check_->setEnabled(true);
            web_check_->setText(QString::fromUtf8(WEB_CHECK_TEXT));
        });
}

// ---- documents ----

void ExtensionsDialog::choose_document() {
    const QString path =
        choose_open_file(this, QStringLiteral("选择要读取的文件"),
                         path_text(platform::documents_dir()), QString::fromUtf8(DOCUMENT_FILTER));
    // An empty path means the file dialog was cancelled.
    if (path.isEmpty()) {
        return;
    }
    read_document_at(path);
}

void ExtensionsDialog::read_document_at(const QString& path) {
    document_path_->setText(path);
    document_view_->setPlainText(QStringLiteral("正在读取文件..."));
    insert_document_->setEnabled(false);
    // Each read takes the next number; a callback whose number is no longer current does nothing.
    // If reads 1 and 2 are started and read 1 ends last, its text is dropped.
    const unsigned read = ++document_read_;
    run_async([file = path.toStdString()] { return read_document(file); },
              [this, read](const DocumentReadResult& result) {
                  if (read != document_read_) {
                      return;
                  }
                  // The full text is kept for handing over; the view only gets the preview.
                  document_text_ = qstr(result.text);
                  document_view_->setPlainText(
                      document_preview(result.kind, result.sections, result.text));
                  insert_document_->setEnabled(true);
              },
              [this, read](const QString& message) {
                  // An error is shown only for the current read and only while the dialog is
                  // visible.
                  if (read == document_read_ && isVisible()) {
                      show_error(message);
                  }
              });
}

void ExtensionsDialog::insert_document_content() {
    // Nothing to hand over when no read has succeeded or the read found no text.
    if (document_text_.isEmpty()) {
        return;
    }
    if (on_insert_document_) {
        // Passes the path field, which names the file whose text document_text_ holds.
        on_insert_document_(document_text_, document_path_->text());
    }
    // Shown whether or not a callback is set.
    show_message(this, MessageKind::Information, QStringLiteral("已经加入任务"),
                 QStringLiteral("文档文字已放入任务输入框，可以继续补充要求。"));
}

// ---- Feishu library ----

void ExtensionsDialog::refresh_feishu_status() {
    // The copy keeps the library alive while the pool call runs; only a success changes the label.
    std::shared_ptr<FeishuLibrary> feishu = feishu_;
    run_async(
        [feishu] { return feishu->status(); },
        [this](const FeishuStatus& status) { feishu_status_->setText(qstr(status.message)); });
}

void ExtensionsDialog::begin_feishu_auth() {
    // Off while the request runs; the last callback turns it back on.
    feishu_connect_->setEnabled(false);
    std::shared_ptr<FeishuLibrary> feishu = feishu_;
    run_async(
        [feishu] { return feishu->begin_auth(); },
        [this](const FeishuAuthRequest& request) {
            // Trimmed before the check, so surrounding spaces do not make a valid address fail the
            // strict parse.
            const QString address = qstr(request.verification_url).trimmed();
            // The address comes from the tool's answer; only a web page is opened.
            if (!is_web_address(QUrl(address, QUrl::StrictMode))) {
                if (isVisible()) {
                    show_error(QStringLiteral("飞书没有返回授权地址"));
                }
                return;
            }
            // The device code is kept only once the address has passed, and confirming becomes
            // possible only then.
            feishu_device_code_ = request.device_code;
            feishu_confirm_->setEnabled(true);
            feishu_status_->setText(QStringLiteral("请在浏览器完成飞书授权，然后点击“我已授权”"));
            open_web_address(address);
        },
        {}, [this] { feishu_connect_->setEnabled(true); });
}

void ExtensionsDialog::complete_feishu_auth() {
    // The device code is captured by value below, so the call uses the code held at the moment of
    // the click.
    feishu_confirm_->setEnabled(false);
    feishu_status_->setText(QStringLiteral("正在确认飞书授权..."));
    std::shared_ptr<FeishuLibrary> feishu = feishu_;
    run_async([feishu, code = feishu_device_code_] { feishu->complete_auth(code); },
              [this] {
                  feishu_status_->setText(QStringLiteral("飞书已连接"));
                  feishu_connect_->setText(QStringLiteral("重新授权"));
              },
              {}, [this] { feishu_confirm_->setEnabled(!feishu_device_code_.empty()); });
}

void ExtensionsDialog::search_feishu() {
    // The searching row stands in until show_feishu_rows clears the list; the query is copied from
    // the field at the click.
    feishu_list_->clear();
    feishu_list_->addItem(QString::fromUtf8(FEISHU_SEARCHING));
    std::shared_ptr<FeishuLibrary> feishu = feishu_;
    run_async(
        [feishu, query = feishu_search_->text().toStdString()] { return feishu->search(query); },
        [this](const std::vector<FeishuItem>& items) { show_feishu_rows(items); });
}

void ExtensionsDialog::show_feishu_rows(const std::vector<FeishuItem>& items) {
    feishu_list_->clear();
    if (items.empty()) {
        feishu_list_->addItem(QString::fromUtf8(FEISHU_NOTHING_FOUND));
        return;
    }
    for (const FeishuItem& item : items) {
        // The label is name and type through display_text; all five keys, formatted or not, go
        // into the row's data.
        auto* row = new QListWidgetItem(display_text(item.at("name")) + QStringLiteral("  ·  ") +
                                        display_text(item.at("type")));
        QVariantMap carried;
        for (const char* key : ITEM_KEYS) {
            carried.insert(QString::fromLatin1(key), qstr(item.at(key)));
        }
        // row_item reads this map back to rebuild the item for opening or downloading.
        row->setData(Qt::UserRole, carried);
        feishu_list_->addItem(row);
    }
}

// Static: it uses only the row, never the dialog's state.
std::optional<FeishuItem> ExtensionsDialog::row_item(const QListWidgetItem* row) {
    if (row == nullptr) {
        return std::nullopt;
    }
    const QVariant data = row->data(Qt::UserRole);
    // Placeholder rows carry no UserRole data, so their QVariant is invalid.
    if (!data.isValid()) {
        return std::nullopt;
    }
    const QVariantMap carried = data.toMap();
    FeishuItem item;
    for (const char* key : ITEM_KEYS) {
        // A key missing from the map becomes an empty string, which the callers treat as no url or
        // no token.
        item[key] = carried.value(QString::fromLatin1(key)).toString().toStdString();
    }
    return item;
}

void ExtensionsDialog::open_feishu_item(QListWidgetItem* row) {
    const std::optional<FeishuItem> item = row_item(row);
    // Double-clicking a placeholder row, or an item without a url, does nothing.
    if (item && !item->at("url").empty()) {
        open_web_address(qstr(item->at("url")));
    }
}

void ExtensionsDialog::upload_feishu() {
    // No filter: any file may be uploaded.
    const QString path = choose_open_file(this, QStringLiteral("选择要上传到飞书的文件"),
                                          path_text(platform::documents_dir()));
    if (path.isEmpty()) {
        return;
    }
    std::shared_ptr<FeishuLibrary> feishu = feishu_;
    run_async([feishu, file = path.toStdString()] { feishu->upload(file); },
              [this] {
                  show_message(this, MessageKind::Information, QStringLiteral("上传成功"),
                               QStringLiteral("文件已经上传到你的飞书云空间根目录。"));
              });
}

void ExtensionsDialog::download_feishu() {
    const QList<QListWidgetItem*> selected = feishu_list_->selectedItems();
    // Only the first selected row counts; no selection passes nullptr and so ends in the error
    // below.
    const std::optional<FeishuItem> item =
        row_item(selected.isEmpty() ? nullptr : selected.constFirst());
    if (!item || item->at("token").empty()) {
        show_error(QStringLiteral("请选择可以下载的飞书资料"));
        return;
    }
    const QString fallback = QStringLiteral("飞书资料");
    // The name comes from the library; it may only name a file in the proposed folder.
    const QString name = safe_file_name(qstr(item->at("name")), fallback);
    // Proposes the downloads folder plus the made-safe name; the user may choose any other path.
    const QString path = choose_save_file(
        this, QStringLiteral("保存飞书资料"),
        path_text(platform::downloads_dir() / platform::utf8_to_path(name.toStdString())));
    if (path.isEmpty()) {
        return;
    }
    std::shared_ptr<FeishuLibrary> feishu = feishu_;
    // Token and output path are copied so the pool call needs neither the item nor the widgets.
    run_async([feishu, token = item->at("token"),
               output = path.toStdString()] { return feishu->download(token, output); },
              [this](const std::string& saved) {
                  // Shows the path download returns.
                  show_message(this, MessageKind::Information, QStringLiteral("下载完成"),
                               QStringLiteral("资料已经保存到：\n") + qstr(saved));
              });
}

}  // namespace qm::app
