// The extensions dialog with the real units behind it: documents made by the fixtures read
// into the prompt, a page served on 127.0.0.1 checked, and the Feishu library driving the
// lark-cli stand-in. File choosers and the browser are answered through their seams.

#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTextEdit>
#include <QThreadPool>

#include <fstream>

#include "app/desktop_dialogs_extensions.h"
#include "core/document_reader.h"
#include "core/text.h"
#include "fixtures/document_fixtures.h"
#include "support/fake_responses_server.h"
#include "support/json_lines.h"
#include "support/ui_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The status line from construction until the opening status call ends. A status call that times
// out leaves the line at this text.
const QString CHECKING = QStringLiteral("正在检查飞书连接...");
// The single placeholder row shown while a search runs. A failed search leaves it as the only row.
const QString SEARCHING = QStringLiteral("正在搜索飞书资料...");
const QString NOTHING_FOUND = QStringLiteral("没有找到符合条件的资料");
// Put into the document view as soon as a read starts. A read that fails leaves it there.
const QString READING = QStringLiteral("正在读取文件...");
// The title of every warning box these tests expect from the dialog.
const QString FAILED = QStringLiteral("暂时无法完成");
// The one name filter the document chooser must offer. The upload chooser is checked not to carry
// its leading word.
const QString DOCUMENT_FILTER = QStringLiteral(
    "支持的文件 (*.pdf *.docx *.xlsx *.xlsm *.txt *.md *.csv *.json *.png *.jpg *.jpeg *.webp "
    "*.bmp *.tif *.tiff)");
// Added after the preview only when the text is longer than 20000 code points.
const QString PREVIEW_NOTE =
    QStringLiteral("\n\n（预览只显示前面部分，交给 Codex 时会使用完整文字）");

// Goes through path.string(), the same form the dialog shows in its path field and passes to
// choosers, so comparisons are exact string matches.
QString qpath(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// The block the prompt receives for a document: a fixed lead, the bare file name without folders,
// a blank line, then the full text. For example, name "note.md" and content "乙" give the lead,
// "note.md", "\n\n" and "乙".
QString document_block(const QString& name, const QString& content) {
    return QStringLiteral("请结合下面文件内容完成任务。文件名称：") + name +
           QStringLiteral("\n\n") + content;
}

// A tool's answer as it prints it, keys in the order written. (Built, not written as a raw
// string: moc misreads "//" inside raw strings.)
std::string printed(const nlohmann::ordered_json& value) {
    return value.dump();
}

// JSON compared as its text, which also shows both sides when they differ.
QString dumped(const json& value) {
    return QString::fromStdString(value.dump());
}

// Collects every row's text in row order, so placeholder rows such as SEARCHING count as rows too.
QStringList row_texts(const QListWidget* list) {
    QStringList texts;
    for (int row = 0; row < list->count(); ++row) {
        texts << list->item(row)->text();
    }
    return texts;
}

}  // namespace

// The dialog is reached in two ways. Through the window's tool tile it is caught by when_modal.
// Directly it comes from open_dialog, with a callback that records inserts. File choosers, browser
// openings and lark-cli calls are all recorded, so each test checks what would have left the
// program.
class ExtensionsDialogTest : public test::WindowTest {
    Q_OBJECT

    std::unique_ptr<test::FileChoices> files;
    // Receives every address the dialog would hand to a browser, so tests can count them and check
    // that rejected addresses never arrive.
    std::unique_ptr<test::OpenedAddresses> browser;
    // Restores PATH and LARK_STAND_IN_DIR when cleared. tear_down clears it only after the window
    // is gone and the thread pool is idle.
    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    // Folder under the profile home holding scenario.json, read by the fake lark-cli, and
    // calls.jsonl, which lark_calls reads back.
    fs::path lark_dir;
    // Maps a command's words, such as "auth status" or "drive +search", to an entry with stdout,
    // stderr, exit and sleep_ms. It reaches disk only through write_scenario, so tests must change
    // entries before install_lark_cli.
    json scenario;

    // One call of the insert callback: the text handed over and the path it came from.
    struct Insert {
        QString content;
        QString path;
    };
    std::vector<Insert> inserts;

    // Runs before each test. It makes fresh recorders, the usual home folders, an empty insert
    // log, and a default scenario with one active profile and a ready user identity.
    void set_up() override {
        files = std::make_unique<test::FileChoices>();
        browser = std::make_unique<test::OpenedAddresses>();
        // As in a real home.
        fs::create_directories(profile->home() / "Documents");
        // Downloads is the folder the save chooser must start in when downloading.
        fs::create_directories(profile->home() / "Downloads");
        inserts.clear();
        // The default answers: a profile list with a single active entry and an auth status that
        // reads as connected. Rows that need other answers replace entries before installing.
        scenario = {
            {"profile list", {{"stdout", R"([{"name":"quenmoral-ai","active":true}])"}}},
            {"auth status",
             {{"stdout",
               R"({"ok":true,"identity":"user","identities":{"user":{"status":"ready"}}})"}}}};
    }

    // Waits up to 60000 ms for every background call in the global pool first. Otherwise a call
    // could finish after the window is gone or after PATH is restored. Teardown then runs from the
    // window down to the recorders.
    void tear_down() override {
        QVERIFY(QThreadPool::globalInstance()->waitForDone(60000));
        window.reset();
        env.clear();
        browser.reset();
        files.reset();
    }

    // Puts the lark-cli stand-in on the search path, answering from `scenario`.
    void install_lark_cli() {
        // Kept in the member so lark_calls and write_scenario later find the same folder.
        lark_dir = profile->home() / "lark";
        const fs::path bin = lark_dir / "bin";
        fs::create_directories(bin);
        // Linked under the exact name lark-cli, since the dialog finds the tool by that name on
        // the search path.
        fs::create_symlink(test::fake_program_dir("lark_cli_stand_in") / "lark_cli_stand_in",
                           bin / "lark-cli");
        // PATH becomes only this bin folder. No other lark-cli on the machine can answer, and
        // without this call none is found at all.
        env.push_back(std::make_unique<test::ScopedEnv>("PATH", bin.string()));
        env.push_back(std::make_unique<test::ScopedEnv>("LARK_STAND_IN_DIR", lark_dir.string()));
        // Writes the scenario as it stands now. Changes to `scenario` after this point are not
        // seen unless write_scenario runs again.
        write_scenario();
    }

    void write_scenario() { test::write_text(lark_dir / "scenario.json", scenario.dump()); }

    // One JSON object per call the fake program received. Tests read its "argv" and "cwd" fields.
    std::vector<json> lark_calls() const { return test::read_json_lines(lark_dir / "calls.jsonl"); }

    // The calls of one step, e.g. "+search" or "status", in order.
    std::vector<json> lark_calls_of(const std::string& word) const {
        // Matches whole arguments only, and the break lists a call once even if the word appears
        // twice. "login" matches both "auth login ... --no-wait" and "auth login --device-code",
        // which is why the two-step test expects two calls.
        std::vector<json> found;
        for (const json& call : lark_calls()) {
            for (const json& argument : call["argv"]) {
                if (argument == word) {
                    found.push_back(call);
                    break;
                }
            }
        }
        return found;
    }

    // The dialog over the window, with its opening status call already answered.
    std::unique_ptr<app::ExtensionsDialog> open_dialog(FeishuTimeouts timeouts = {}) {
        // The dialog takes the window's settings. Its insert callback pushes onto `inserts`, so
        // tests opened this way check hand-overs without the window's prompt box. Default timeouts
        // apply unless a test passes shorter ones.
        auto dialog = std::make_unique<app::ExtensionsDialog>(
            window->settings(),
            [this](const QString& content, const QString& path) {
                inserts.push_back({content, path});
            },
            window.get(), timeouts);
        dialog->show();
        // QVERIFY returns from the function it sits in, and open_dialog returns a value, so the
        // check is wrapped in a void lambda. A failed wait still hands back the dialog, and the
        // test is already marked failed.
        [&] { QVERIFY(test::wait_until([&] { return dialog->running_calls() == 0; })); }();
        return dialog;
    }

    // Queues the path as the next chooser answer, presses the choose button, and waits until no
    // call is running, whether the read succeeded or failed.
    void read(app::ExtensionsDialog& dialog, const fs::path& path) {
        files->answer_with(qpath(path));
        QTest::mouseClick(dialog.choose_document_button(), Qt::LeftButton);
        QVERIFY(test::wait_until([&] { return dialog.running_calls() == 0; }));
    }

    // Searches and waits for the rows.
    void search(app::ExtensionsDialog& dialog, const QString& words) {
        // Only the text is set here; trimming is left to the dialog, as the searching test shows.
        dialog.feishu_search_edit()->setText(words);
        QTest::mouseClick(dialog.feishu_search_button(), Qt::LeftButton);
        QVERIFY(test::wait_until([&] { return dialog.running_calls() == 0; }));
    }

    // Download works on the selected row, so the selection is verified and not just the current
    // row set.
    void select_row(app::ExtensionsDialog& dialog, int row) {
        QListWidget* list = dialog.feishu_list();
        list->setCurrentRow(row);
        QVERIFY(list->item(row)->isSelected());
    }

  private slots:
    // ---- the dialog as the window opens it ----

    void theFourthTileOpensTheDialog() {
        // The tile is index 3 of the tool grid, counting from zero. when_modal runs the handler
        // while the modal dialog is open, and its values are checked after the click returns.
        open_window();
        // Turns null once the dialog object is destroyed. The last check relies on that to show
        // each opening builds a new dialog.
        QPointer<app::ExtensionsDialog> opened;
        QString title;
        QSize size;
        QMargins margins;
        QStringList tabs;
        QString status;
        auto found = test::when_modal<app::ExtensionsDialog>([&](app::ExtensionsDialog& dialog) {
            opened = &dialog;
            title = dialog.windowTitle();
            size = dialog.size();
            margins = dialog.layout()->contentsMargins();
            for (int i = 0; i < dialog.tabs()->count(); ++i) {
                tabs << dialog.tabs()->tabText(i);
            }
            // No lark-cli on this profile's search path.
            test::wait_until([&] { return dialog.running_calls() == 0; });
            status = dialog.feishu_status_label()->text();
            QTest::mouseClick(dialog.close_button(), Qt::LeftButton);
        });
        // The click blocks while the dialog is modal. The handler's own close click is what lets
        // it return.
        QTest::mouseClick(window->tool_grid()->tool_button(3), Qt::LeftButton);
        QVERIFY(*found);
        QCOMPARE(title, QStringLiteral("扩展能力"));
        QCOMPARE(size, QSize(720, 600));
        QCOMPARE(margins, QMargins(20, 18, 20, 18));
        QCOMPARE(tabs, (QStringList{"网页检查", "文档读取", "飞书资料库"}));
        // With no lark-cli found, the status line reports that no Feishu app is set up.
        QCOMPARE(status, QStringLiteral("尚未配置飞书应用"));
        // A missing tool shows only on the status line, never as a box.
        QVERIFY(boxes->boxes().empty());
        // Made anew at every opening: the closed one goes.
        QVERIFY(test::wait_until([&] { return opened.isNull(); }, 5s));
    }

    void controlsAndTextsWhenOpened() {
        open_window();
        // Built directly with an empty insert callback. Checking the status at once catches
        // CHECKING before the opening status call ends.
        app::ExtensionsDialog dialog(window->settings(), {}, window.get());
        QVERIFY(dialog.isModal());
        QCOMPARE(dialog.feishu_status_label()->text(), CHECKING);
        auto* heading = dialog.findChild<QLabel*>(QStringLiteral("dialogTitle"));
        QVERIFY(heading);
        QCOMPARE(heading->text(), QStringLiteral("扩展能力"));
        auto* hint = dialog.findChild<QLabel*>(QStringLiteral("dialogHint"));
        QVERIFY(hint);
        QCOMPARE(hint->text(),
                 QStringLiteral("首发只保留网页检查、文档读取和本人飞书资料库，不建立全网索引。"));
        QVERIFY(hint->wordWrap());
        QCOMPARE(dialog.close_button()->text(), QStringLiteral("关闭"));
        QCOMPARE(dialog.close_button()->objectName(), QStringLiteral("quietButton"));

        QVERIFY(
            dialog.web_address_edit()->placeholderText().startsWith(QStringLiteral("https://")));
        QCOMPARE(dialog.web_check_button()->text(), QStringLiteral("检查网页"));
        QVERIFY(dialog.web_result_view()->isReadOnly());
        QCOMPARE(dialog.web_result_view()->placeholderText(),
                 QStringLiteral("会检查页面标题、手机适配、表单、链接和图片说明。"));

        QVERIFY(dialog.document_path_edit()->isReadOnly());
        QCOMPARE(dialog.document_path_edit()->placeholderText(),
                 QStringLiteral("选择 PDF、Word、Excel、文字文件或图片"));
        QCOMPARE(dialog.choose_document_button()->text(), QStringLiteral("选择文件"));
        QVERIFY(dialog.document_view()->isReadOnly());
        QCOMPARE(dialog.insert_document_button()->text(), QStringLiteral("把文字交给 Codex"));
        // The hand-over and confirm buttons start disabled: no text has been read and no device
        // code is held yet.
        QVERIFY(!dialog.insert_document_button()->isEnabled());

        QCOMPARE(dialog.feishu_confirm_button()->text(), QStringLiteral("我已授权"));
        QCOMPARE(dialog.feishu_confirm_button()->objectName(), QStringLiteral("quietButton"));
        QVERIFY(!dialog.feishu_confirm_button()->isEnabled());
        QCOMPARE(dialog.feishu_connect_button()->text(), QStringLiteral("连接飞书"));
        QCOMPARE(dialog.feishu_search_edit()->placeholderText(),
                 QStringLiteral("搜索本人有权限查看的飞书资料"));
        QCOMPARE(dialog.feishu_search_button()->text(), QStringLiteral("搜索资料"));
        QCOMPARE(dialog.feishu_upload_button()->text(), QStringLiteral("上传文件"));
        QCOMPARE(dialog.feishu_upload_button()->objectName(), QStringLiteral("quietButton"));
        QCOMPARE(dialog.feishu_download_button()->text(), QStringLiteral("下载选中的资料"));
        QCOMPARE(dialog.feishu_list()->count(), 0);
        QVERIFY(dialog.document_text().isEmpty());
        QVERIFY(dialog.feishu_device_code().empty());
        // The dialog lives on the stack, so the wait keeps its destruction at scope end from
        // overlapping a running status call.
        QVERIFY(test::wait_until([&] { return dialog.running_calls() == 0; }));
    }

    // ---- web page ----

    void checkingAPage_data() {
        QTest::addColumn<QString>("address");  // "PAGE" and "MISSING" stand for the server's
        QTest::addColumn<QString>("report");
        QTest::addColumn<QString>("failure");
        // The expected report follows from the page below. Two img tags with one alt give one
        // missing description. Three anchors with two href give two links. The title's surrounding
        // spaces are trimmed. The viewport meta makes it count as adapted for phones.
        QTest::newRow("a page on 127.0.0.1")
            << "PAGE"
            << QStringLiteral(
                   "检查结果：有 1 张图片缺少文字说明\n\n页面标题：小店首页\n"
                   "页面简介：手工皂和香薰\n手机适配：已适配\n表单：1 个\n链接：2 个\n"
                   "图片：2 张")
            << QString();
        // Only blanks counts as empty: no request is made, the result view stays empty, and a
        // single warning box explains.
        QTest::newRow("an empty address") << "  " << QString() << QStringLiteral("请输入网页地址");
        // The same body served with status 404. The report stays empty and the box names the
        // status code.
        QTest::newRow("a missing page")
            << "MISSING" << QString() << QStringLiteral("网页返回错误：404");
    }

    void checkingAPage() {
        QFETCH(QString, address);
        QFETCH(QString, report);
        QFETCH(QString, failure);
        test::FakeResponsesServer server;
        test::FakeReply page;
        page.content_type = "text/html; charset=utf-8";
        page.raw_body =
            "<!doctype html><html lang=zh-CN><head><title> 小店首页 </title>"
            "<meta name=description content=\"手工皂和香薰\">"
            "<meta name=viewport content=\"width=device-width, initial-scale=1\"></head><body>"
            "<form action=/s></form><a href=/a>a</a><a href=\"https://example.com\">b</a><a>c</a>"
            "<img src=1.png alt=\"香皂\"><img src=2.png></body></html>";
        if (address == QStringLiteral("MISSING")) {
            page.status = 404;
        }
        server.set_default_reply(page);
        // The two server rows get a real address with the server's port and the path /shop. Any
        // other value is typed as it stands.
        const QString typed =
            address == QStringLiteral("PAGE") || address == QStringLiteral("MISSING")
                ? QStringLiteral("http://127.0.0.1:%1/shop").arg(server.port())
                : address;
        open_window();
        auto dialog = open_dialog();
        dialog->web_address_edit()->setText(typed);
        QTest::mouseClick(dialog->web_check_button(), Qt::LeftButton);
        // Checked straight after the click: the check runs in the background, so the button is
        // already disabled and relabelled while the request is in flight.
        QVERIFY(!dialog->web_check_button()->isEnabled());
        QCOMPARE(dialog->web_check_button()->text(), QStringLiteral("检查中..."));
        QVERIFY(test::wait_until([&] { return dialog->running_calls() == 0; }));

        // Once idle, the button is back to its first text, both after success and after failure.
        QVERIFY(dialog->web_check_button()->isEnabled());
        QCOMPARE(dialog->web_check_button()->text(), QStringLiteral("检查网页"));
        QCOMPARE(dialog->web_result_view()->toPlainText(), report);
        if (failure.isEmpty()) {
            QVERIFY(boxes->boxes().empty());
        } else {
            QCOMPARE(boxes->boxes().size(), std::size_t(1));
            QCOMPARE(boxes->boxes()[0].title, FAILED);
            QCOMPARE(boxes->boxes()[0].text, failure);
            QCOMPARE(boxes->boxes()[0].icon, int(QMessageBox::Warning));
        }
        const auto requests = server.requests();
        // Blank input sends nothing. Any other input sends exactly one GET, with no retry even
        // after a 404.
        QCOMPARE(requests.size(), std::size_t(address.trimmed().isEmpty() ? 0 : 1));
        if (!requests.empty()) {
            QCOMPARE(requests[0].method, std::string("GET"));
            QCOMPARE(requests[0].path, std::string("/shop"));
        }
    }

    // ---- documents ----

    // Through the window: a document read in the dialog lands in the task's prompt box,
    // after what was written there, with all of its text.
    void aDocumentGoesIntoThePrompt_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("heading");
        QTest::addColumn<QString>("prompt");
        // `kept` is the prompt as it should remain: "  先看一下这个表格\n" keeps only its text, without
        // the leading spaces or trailing newline.
        QTest::addColumn<QString>("kept");
        // `heading` is the first line of the view: the document kind and how many parts the reader
        // found.
        QTest::newRow("Word, empty prompt")
            << "report.docx" << QStringLiteral("Word 文档 · 2 个部分") << QString() << QString();
        QTest::newRow("Excel, written prompt")
            << "book.xlsx" << QStringLiteral("Excel 表格 · 2 个部分")
            << QStringLiteral("  先看一下这个表格\n") << QStringLiteral("先看一下这个表格");
        QTest::newRow("long text, written prompt")
            << "long.txt" << QStringLiteral("文字文件 · 1 个部分") << QStringLiteral("整理成周报")
            << QStringLiteral("整理成周报");
    }

    void aDocumentGoesIntoThePrompt() {
        QFETCH(QString, file);
        QFETCH(QString, heading);
        QFETCH(QString, prompt);
        QFETCH(QString, kept);
        fs::path path = test::document_fixtures_dir() / file.toStdString();
        QString expected_text;
        // long.txt is written at run time under Documents, with a space and CJK in its name, so
        // name handling is exercised along with length.
        if (file == QStringLiteral("long.txt")) {
            // 30000 characters, ten of them outside the 16-bit range: the preview counts
            // characters, not UTF-16 units.
            expected_text = QString::fromUtf8("😀").repeated(10) +
                            QString::fromUtf8("文").repeated(29989) + QStringLiteral("尾");
            path = profile->home() / "Documents" / "周报 数据.txt";
            test::write_text(path, expected_text.toStdString());
        } else {
            // For fixture files the expected text comes from read_document itself, so the test
            // shows the dialog passes the reader's text on unchanged.
            expected_text = QString::fromStdString(read_document(path).text);
        }
        open_window();
        window->task_card()->prompt_edit()->setPlainText(prompt);

        QString path_shown;
        QString waiting;
        // Starts as true so the later check fails if the handler never records the real state.
        bool enabled_while_reading = true;
        QString view;
        auto found = test::when_modal<app::ExtensionsDialog>([&](app::ExtensionsDialog& dialog) {
            test::wait_until([&] { return dialog.running_calls() == 0; });
            files->answer_with(qpath(path));
            QTest::mouseClick(dialog.choose_document_button(), Qt::LeftButton);
            // These three values are captured right after the click, while the read is still
            // running.
            path_shown = dialog.document_path_edit()->text();
            waiting = dialog.document_view()->toPlainText();
            enabled_while_reading = dialog.insert_document_button()->isEnabled();
            // The hand-over button turning on is the sign that the read finished.
            test::wait_until([&] { return dialog.insert_document_button()->isEnabled(); });
            view = dialog.document_view()->toPlainText();
            QTest::mouseClick(dialog.insert_document_button(), Qt::LeftButton);
            QTest::mouseClick(dialog.close_button(), Qt::LeftButton);
        });
        QTest::mouseClick(window->tool_grid()->tool_button(3), Qt::LeftButton);
        QVERIFY(*found);

        QCOMPARE(path_shown, qpath(path));
        QCOMPARE(waiting, READING);
        QVERIFY(!enabled_while_reading);
        const std::string text = expected_text.toStdString();
        // The preview is the first 20000 code points. For long.txt that is 10 emoji plus 19990
        // "文": 20000 code points but 20010 UTF-16 units. The note is added only when the text goes
        // past that limit.
        QString preview = QString::fromStdString(text::first_code_points(text, 20000));
        if (text::code_point_count(text) > 20000) {
            QCOMPARE(preview,
                     QString::fromUtf8("😀").repeated(10) + QString::fromUtf8("文").repeated(19990));
            preview += PREVIEW_NOTE;
        }
        // The view is the heading, a blank line, then the preview.
        QCOMPARE(view, heading + QStringLiteral("\n\n") + preview);

        // The block carries the bare file name, e.g. "周报 数据.txt", not the folders before it.
        const QString name = QString::fromStdString(path.filename().string());
        const QString block = document_block(name, expected_text);
        // An empty kept prompt gives the block alone. Otherwise the kept text, a blank line, then
        // the block, as in the Excel row.
        const QString expected = kept.isEmpty() ? block : kept + QStringLiteral("\n\n") + block;
        QCOMPARE(window->task_card()->prompt_edit()->toPlainText(), expected);
        // After the hand-over, focus is on the prompt box so typing can continue there.
        QCOMPARE(window->focusWidget(), static_cast<QWidget*>(window->task_card()->prompt_edit()));
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, QStringLiteral("已经加入任务"));
        QCOMPARE(boxes->boxes()[0].text,
                 QStringLiteral("文档文字已放入任务输入框，可以继续补充要求。"));
        QCOMPARE(boxes->boxes()[0].icon, int(QMessageBox::Information));
    }

    // Each press calls the callback again with the same text and path, and the dialog stays open
    // for more hand-overs.
    void theHandOverCanBeRepeated() {
        open_window();
        auto dialog = open_dialog();
        const fs::path path = profile->home() / "Documents" / "note.md";
        test::write_text(path, "# 标题\n\n  正文  \n");
        read(*dialog, path);
        QTest::mouseClick(dialog->insert_document_button(), Qt::LeftButton);
        QTest::mouseClick(dialog->insert_document_button(), Qt::LeftButton);
        QCOMPARE(inserts.size(), std::size_t(2));
        for (const Insert& insert : inserts) {
            // From "# 标题\n\n  正文  \n" the end's spaces and newline are dropped, while the indent
            // before 正文 stays.
            QCOMPARE(insert.content, QStringLiteral("# 标题\n\n  正文"));
            QCOMPARE(insert.path, qpath(path));
        }
        QVERIFY(dialog->isVisible());
        // prompt_with_document builds the same shape the window uses: "甲", a blank line, then the
        // block named "note.md" with "乙".
        QCOMPARE(app::prompt_with_document(QStringLiteral("甲"), QStringLiteral("乙"), qpath(path)),
                 QStringLiteral("甲\n\n") +
                     document_block(QStringLiteral("note.md"), QStringLiteral("乙")));
    }

    void theDocumentChooser() {
        open_window();
        auto dialog = open_dialog();
        // No answer is queued, so the chooser comes back empty, as a cancel would.
        QTest::mouseClick(dialog->choose_document_button(), Qt::LeftButton);
        QCOMPARE(files->dialogs().size(), std::size_t(1));
        const test::RecordedFileDialog& chooser = files->dialogs()[0];
        QCOMPARE(chooser.title, QStringLiteral("选择要读取的文件"));
        QCOMPARE(chooser.directory, qpath(profile->home() / "Documents"));
        QCOMPARE(chooser.name_filters, QStringList{DOCUMENT_FILTER});
        QCOMPARE(chooser.accept_mode, int(QFileDialog::AcceptOpen));
        // Cancelled: nothing changes, nothing runs.
        QCOMPARE(dialog->running_calls(), std::size_t(0));
        QCOMPARE(dialog->document_path_edit()->text(), QString());
        QCOMPARE(dialog->document_view()->toPlainText(), QString());
        QVERIFY(!dialog->insert_document_button()->isEnabled());
    }

    // Three ways a read fails: a .doc extension the reader rejects, a path with no file, and text
    // made only of blanks, including a full-width space.
    void aFailedReadKeepsTheWaitingText_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("content");  // "MISSING": no file at all
        QTest::addColumn<QString>("message");
        QTest::newRow("an old Word file")
            << "old.doc"
            << "text" << QStringLiteral("目前支持 PDF、Word、Excel、文字文件和常见图片");
        QTest::newRow("no such file") << "gone.txt"
                                      << "MISSING" << QStringLiteral("没有找到要读取的文件");
        QTest::newRow("only blanks")
            << "blank.txt"
            << " \n\t\n\u3000" << QStringLiteral("文件中没有读取到可用文字");
    }

    void aFailedReadKeepsTheWaitingText() {
        QFETCH(QString, name);
        QFETCH(QString, content);
        QFETCH(QString, message);
        open_window();
        auto dialog = open_dialog();
        // An earlier document read in the same dialog does not bring the button back.
        const fs::path good = profile->home() / "Documents" / "good.txt";
        test::write_text(good, "可以交给 Codex 的文字");
        read(*dialog, good);
        QVERIFY(dialog->insert_document_button()->isEnabled());

        const fs::path bad = profile->home() / "Documents" / name.toStdString();
        if (content != QStringLiteral("MISSING")) {
            test::write_text(bad, content.toStdString());
        }
        read(*dialog, bad);
        // Exactly one box: the earlier good read raised none.
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, FAILED);
        QCOMPARE(boxes->boxes()[0].text, message);
        QCOMPARE(dialog->document_path_edit()->text(), qpath(bad));
        // After the failure the path field names the bad file, the view still waits, and the
        // hand-over stays off even though good text was read before.
        QCOMPARE(dialog->document_view()->toPlainText(), READING);
        QVERIFY(!dialog->insert_document_button()->isEnabled());
        QVERIFY(dialog->isVisible());
    }

    // A read that ends after a later one leaves the tab to the later one: the text handed
    // over always belongs to the file the path field names.
    void onlyTheLatestReadFillsTheTab() {
        open_window();
        auto dialog = open_dialog();
        const fs::path slow = profile->home() / "Documents" / "big.txt";
        {
            // 290000 lines of 99 bytes plus a newline, about 29 MB, so this read lasts well past
            // the small one.
            std::ofstream out(slow, std::ios::binary);
            const std::string line(99, 'x');
            for (int i = 0; i < 290000; ++i) {
                out << line << '\n';
            }
        }
        const fs::path quick = profile->home() / "Documents" / "small.txt";
        test::write_text(quick, "小文件");
        // Two answers are queued and taken in order. The second click starts a new read while the
        // first is still running.
        files->answer_with(qpath(slow));
        files->answer_with(qpath(quick));
        QTest::mouseClick(dialog->choose_document_button(), Qt::LeftButton);
        QTest::mouseClick(dialog->choose_document_button(), Qt::LeftButton);
        // Up to 120 s, since the large read must also finish before the pool is idle.
        QVERIFY(test::wait_until([&] { return dialog->running_calls() == 0; }, 120s));
        QCOMPARE(dialog->document_path_edit()->text(), qpath(quick));
        // Both the stored text and the view belong to small.txt, though big.txt's read ended
        // later.
        QCOMPARE(dialog->document_text(), QStringLiteral("小文件"));
        QCOMPARE(dialog->document_view()->toPlainText(),
                 QStringLiteral("文字文件 · 1 个部分\n\n小文件"));
        QVERIFY(dialog->insert_document_button()->isEnabled());
        QVERIFY(boxes->boxes().empty());
    }

    // ---- Feishu library ----

    void theStatusLineOnOpening_data() {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QString>("statusAnswer");  // the stand-in's "auth status" entry
        QTest::addColumn<QString>("line");
        QTest::newRow("no lark-cli") << false << QString() << QStringLiteral("尚未配置飞书应用");
        // The stand-in's entry: what the tool prints on each stream, and its exit code.
        const auto answer = [](json entry) { return QString::fromStdString(entry.dump()); };
        QTest::newRow("connected")
            << true
            << answer(
                   {{"stdout",
                     R"({"ok":true,"identity":"user","identities":{"user":{"status":"ready"}}})"}})
            << QStringLiteral("飞书已连接");
        // No "ok" field, and tokenStatus Expired, reads as expired authorisation.
        QTest::newRow("expired") << true
                                 << answer({{"stdout",
                                             R"({"identity":"user","tokenStatus":"Expired"})"}})
                                 << QStringLiteral("飞书授权已过期");
        // Exit code 3 with a JSON error on stderr: the error's message becomes the status line,
        // and no box is raised.
        QTest::newRow("the tool's error")
            << true
            << answer({{"exit", 3},
                       {"stderr",
                        R"({"ok":false,"error":{"type":"auth","message":"keychain locked"}})"}})
            << QStringLiteral("keychain locked");
    }

    void theStatusLineOnOpening() {
        QFETCH(bool, installed);
        QFETCH(QString, statusAnswer);
        QFETCH(QString, line);
        if (installed) {
            // Replaces the default entry before install_lark_cli, so the written scenario carries
            // this row's answer.
            scenario["auth status"] = json::parse(statusAnswer.toStdString());
            install_lark_cli();
        }
        open_window();
        auto dialog = open_dialog();
        QCOMPARE(dialog->feishu_status_label()->text(), line);
        QVERIFY(boxes->boxes().empty());
        if (installed) {
            // Opening makes exactly one status call. Its arguments name the profile the default
            // list answer marks active and ask for JSON.
            const auto calls = lark_calls_of("status");
            QCOMPARE(calls.size(), std::size_t(1));
            QCOMPARE(dumped(calls[0]["argv"]),
                     dumped(json({"--profile", "quenmoral-ai", "auth", "status", "--json"})));
        }
    }

    void aStatusCallThatFailsKeepsTheWaitingLine() {
        // The answer would take 60000 ms. The 3 s step timeout stops the call first.
        scenario["auth status"] = {{"sleep_ms", 60000}, {"stdout", "{}"}};
        install_lark_cli();
        open_window();
        FeishuTimeouts timeouts;
        timeouts.step = 3s;
        auto dialog = open_dialog(timeouts);
        // The stopped call leaves the line at CHECKING and reports the stop in a single box.
        QCOMPARE(dialog->feishu_status_label()->text(), CHECKING);
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, FAILED);
        QCOMPARE(boxes->boxes()[0].text, QStringLiteral("飞书连接组件长时间没有响应，已经停止"));
    }

    void connectingFeishuInTwoSteps() {
        // The first login step answers with an address, a device code and an expiry, keys in this
        // order.
        scenario["auth login"] = {
            {"stdout",
             printed(
                 {{"verification_url",
                   "https://accounts.feishu.cn/oauth/v1/device/verify?flow_id=f1&user_code=ABCD"},
                  {"device_code", "DC-1"},
                  {"expires_in", 600}})}};
        scenario["auth login finish"] = {
            {"stdout",
             R"({"event":"authorization_complete","user_open_id":"ou_1","user_name":"小王"})"}};
        install_lark_cli();
        open_window();
        auto dialog = open_dialog();

        QTest::mouseClick(dialog->feishu_connect_button(), Qt::LeftButton);
        // Disabled while the first step runs, and on again once it ends.
        QVERIFY(!dialog->feishu_connect_button()->isEnabled());
        QVERIFY(test::wait_until([&] { return dialog->running_calls() == 0; }));
        QVERIFY(dialog->feishu_connect_button()->isEnabled());
        // Confirm turns on only once a device code is held.
        QVERIFY(dialog->feishu_confirm_button()->isEnabled());
        QCOMPARE(dialog->feishu_device_code(), std::string("DC-1"));
        QCOMPARE(dialog->feishu_status_label()->text(),
                 QStringLiteral("请在浏览器完成飞书授权，然后点击“我已授权”"));
        // The verification address reaches the browser exactly as the tool printed it.
        QCOMPARE(browser->addresses().size(), std::size_t(1));
        QCOMPARE(
            browser->addresses()[0].toString(),
            QStringLiteral(
                "https://accounts.feishu.cn/oauth/v1/device/verify?flow_id=f1&user_code=ABCD"));

        QTest::mouseClick(dialog->feishu_confirm_button(), Qt::LeftButton);
        QVERIFY(!dialog->feishu_confirm_button()->isEnabled());
        // The confirming text is set at once, before the second step ends.
        QCOMPARE(dialog->feishu_status_label()->text(), QStringLiteral("正在确认飞书授权..."));
        QVERIFY(test::wait_until([&] { return dialog->running_calls() == 0; }));
        QCOMPARE(dialog->feishu_status_label()->text(), QStringLiteral("飞书已连接"));
        QCOMPARE(dialog->feishu_connect_button()->text(), QStringLiteral("重新授权"));
        // The code stays, so the button comes back.
        QVERIFY(dialog->feishu_confirm_button()->isEnabled());
        QVERIFY(boxes->boxes().empty());

        // Both steps match "login": the start with --no-wait and the finish with the held device
        // code.
        const auto logins = lark_calls_of("login");
        QCOMPARE(logins.size(), std::size_t(2));
        QCOMPARE(dumped(logins[0]["argv"]),
                 dumped(json({"--profile", "quenmoral-ai", "auth", "login", "--domain", "drive",
                              "--recommend", "--no-wait", "--json"})));
        QCOMPARE(dumped(logins[1]["argv"]),
                 dumped(json({"--profile", "quenmoral-ai", "auth", "login", "--device-code", "DC-1",
                              "--json"})));
    }

    void aLoginThatCannotStart_data() {
        QTest::addColumn<QString>("answer");
        QTest::newRow("no address") << R"({"device_code":"DC-2"})";
        // The address comes from outside: only a web page is handed to the browser.
        QTest::newRow("not a web address") << QString::fromStdString(
            printed({{"verification_url", "file:///etc/passwd"}, {"device_code", "DC-2"}}));
    }

    // Both rows end the same way: one box, no browser opening, no device code kept even though
    // DC-2 was printed, confirm still off, and the status line left as the default connected
    // answer set it.
    void aLoginThatCannotStart() {
        QFETCH(QString, answer);
        scenario["auth login"] = {{"stdout", answer.toStdString()}};
        install_lark_cli();
        open_window();
        auto dialog = open_dialog();
        QTest::mouseClick(dialog->feishu_connect_button(), Qt::LeftButton);
        QVERIFY(test::wait_until([&] { return dialog->running_calls() == 0; }));
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, FAILED);
        QCOMPARE(boxes->boxes()[0].text, QStringLiteral("飞书没有返回授权地址"));
        QVERIFY(browser->addresses().empty());
        QVERIFY(dialog->feishu_device_code().empty());
        QVERIFY(!dialog->feishu_confirm_button()->isEnabled());
        QVERIFY(dialog->feishu_connect_button()->isEnabled());
        QCOMPARE(dialog->feishu_status_label()->text(), QStringLiteral("飞书已连接"));
    }

    // The address here comes under "verification_uri". Confirm becomes clickable afterwards, so
    // that key also starts the login.
    void aFailedConfirmationKeepsItsLine() {
        scenario["auth login"] = {
            {"stdout", printed({{"verification_uri", "https://accounts.feishu.cn/v"},
                                {"device_code", "DC-3"}})}};
        scenario["auth login finish"] = {
            {"exit", 3},
            {"stderr",
             R"({"ok":false,"error":{"type":"auth","message":"authorization_pending"}})"}};
        install_lark_cli();
        open_window();
        auto dialog = open_dialog();
        QTest::mouseClick(dialog->feishu_connect_button(), Qt::LeftButton);
        QVERIFY(test::wait_until([&] { return dialog->running_calls() == 0; }));
        QTest::mouseClick(dialog->feishu_confirm_button(), Qt::LeftButton);
        QVERIFY(test::wait_until([&] { return dialog->running_calls() == 0; }));
        // The only box carries the error's message from stderr.
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].text, QStringLiteral("authorization_pending"));
        // A failed finish leaves the confirming line and the first connect label, and keeps
        // confirm on so it can be pressed again.
        QCOMPARE(dialog->feishu_status_label()->text(), QStringLiteral("正在确认飞书授权..."));
        QCOMPARE(dialog->feishu_connect_button()->text(), QStringLiteral("连接飞书"));
        QVERIFY(dialog->feishu_confirm_button()->isEnabled());
    }

    void searching_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QStringList>("rows");
        QTest::addColumn<QString>("firstToken");
        // Three answer shapes. The envelope nests results under data with the token in
        // result_meta. The items list takes name, type and token, or only obj_token. An empty list
        // gives the single nothing-found row with no row data.
        QTest::newRow("the real tool's envelope")
            << QString::fromStdString(printed({{"ok", true},
                                               {"identity", "user"},
                                               {"data",
                                                {{"total", 1},
                                                 {"has_more", false},
                                                 {"results",
                                                  {{{"title", "季度报告"},
                                                    {"entity_type", "DOC"},
                                                    {"result_meta",
                                                     {{"doc_types", "DOCX"},
                                                      {"token", "doxcnA"},
                                                      {"url", "https://x.feishu.cn/docx/doxcnA"},
                                                      {"update_time", 1735689600}}}}}}}},
                                               {"meta", {{"count", 1}}}}))
            << QStringList{"季度报告  ·  file"} << "doxcnA";
        QTest::newRow("items, one without name")
            << QString::fromStdString(printed({{"items",
                                                {{{"name", "预算.xlsx"},
                                                  {"type", "sheet"},
                                                  {"token", "shtB"},
                                                  {"url", "https://x.feishu.cn/sheets/shtB"},
                                                  {"edit_time", 1735689600}},
                                                 {{"obj_token", "boxC"}}}}}))
            << QStringList{"预算.xlsx  ·  sheet", "未命名资料  ·  file"} << "shtB";
        QTest::newRow("nothing found") << R"({"ok":true,"data":{"results":[]}})"
                                       << QStringList{"没有找到符合条件的资料"} << QString();
    }

    void searching() {
        QFETCH(QString, answer);
        QFETCH(QStringList, rows);
        QFETCH(QString, firstToken);
        // The 200 ms delay keeps the search running long enough to check the list mid-call.
        scenario["drive +search"] = {{"stdout", answer.toStdString()}, {"sleep_ms", 200}};
        install_lark_cli();
        open_window();
        auto dialog = open_dialog();
        // An earlier row proves the list is cleared when a search starts.
        dialog->feishu_list()->addItem(QStringLiteral("an earlier row"));
        dialog->feishu_search_edit()->setText(QStringLiteral("  周报 & 预算  "));
        QTest::mouseClick(dialog->feishu_search_button(), Qt::LeftButton);
        QCOMPARE(row_texts(dialog->feishu_list()), QStringList{SEARCHING});
        QVERIFY(!app::ExtensionsDialog::row_item(dialog->feishu_list()->item(0)));
        // Unlike the web check, the search button stays enabled while a search runs.
        QVERIFY(dialog->feishu_search_button()->isEnabled());
        QVERIFY(test::wait_until([&] { return dialog->running_calls() == 0; }));

        QCOMPARE(row_texts(dialog->feishu_list()), rows);
        const auto item = app::ExtensionsDialog::row_item(dialog->feishu_list()->item(0));
        // Rows with a token carry row data, five entries in both shapes. The nothing-found row
        // carries none.
        QCOMPARE(item.has_value(), !firstToken.isEmpty());
        if (item) {
            QCOMPARE(QString::fromStdString(item->at("token")), firstToken);
            QCOMPARE(item->size(), std::size_t(5));
        }
        QVERIFY(boxes->boxes().empty());
        const auto calls = lark_calls_of("+search");
        QCOMPARE(calls.size(), std::size_t(1));
        // Argument 7 is the search text: trimmed, and passed whole as one argument with its space
        // and ampersand.
        QCOMPARE(dumped(calls[0]["argv"][7]), dumped(json("周报 & 预算")));
    }

    void aFailedSearchKeepsItsRow() {
        scenario["drive +search"] = {
            {"exit", 1},
            {"stderr", R"({"ok":false,"error":{"type":"api","message":"search quota exceeded"}})"}};
        install_lark_cli();
        open_window();
        auto dialog = open_dialog();
        search(*dialog, QStringLiteral("周报"));
        // A failed search leaves the SEARCHING row in place and shows the tool's error message in
        // a box.
        QCOMPARE(row_texts(dialog->feishu_list()), QStringList{SEARCHING});
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, FAILED);
        QCOMPARE(boxes->boxes()[0].text, QStringLiteral("search quota exceeded"));
    }

    void doubleClickingARow() {
        // Three rows: one with a web address, one with none, one with a file address.
        scenario["drive +search"] = {
            {"stdout",
             printed(
                 {{"items",
                   {{{"title", "有链接"}, {"url", "https://x.feishu.cn/docx/d1"}, {"token", "d1"}},
                    {{"title", "无链接"}, {"token", "d2"}},
                    {{"title", "本机文件"}, {"url", "file:///etc/passwd"}, {"token", "d3"}}}}})}};
        install_lark_cli();
        open_window();
        auto dialog = open_dialog();
        search(*dialog, QStringLiteral("资料"));
        QListWidget* list = dialog->feishu_list();
        QCOMPARE(list->count(), 3);
        // Clicks reach only a list that is on screen.
        dialog->tabs()->setCurrentIndex(2);
        QVERIFY(QTest::qWaitForWindowExposed(list->viewport()));
        int double_clicks = 0;
        // Counting double clicks shows every row received one, so the single browser address comes
        // from the address check and not from a missed click.
        connect(list, &QListWidget::itemDoubleClicked, this, [&] { ++double_clicks; });
        for (int row : {1, 2, 0}) {
            // As a mouse does it: a click, then a second press that becomes the double click.
            const QPoint at = list->visualItemRect(list->item(row)).center();
            QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, at);
            QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, at);
        }
        QCOMPARE(double_clicks, 3);
        // Lets pending events run before the browser log is read.
        QVERIFY(test::event_loop_passed());
        // Only the row with a web address opened anything.
        QCOMPARE(browser->addresses().size(), std::size_t(1));
        QCOMPARE(browser->addresses()[0].toString(), QStringLiteral("https://x.feishu.cn/docx/d1"));
    }

    void downloadingTheSelectedItem_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("proposed");
        QTest::newRow("its name") << "季度报告.docx"
                                  << "季度报告.docx";
        // A name from outside stays a name: it never leads out of the proposed folder.
        QTest::newRow("a name with folders") << "../../.bashrc"
                                             << ".._.._.bashrc";
        // A name of only blanks falls back to the default name.
        QTest::newRow("a blank name") << "  "
                                      << "飞书资料";
    }

    void downloadingTheSelectedItem() {
        QFETCH(QString, name);
        QFETCH(QString, proposed);
        // The item has only a title and a token, enough for a downloadable row.
        json item = {{"title", name.toStdString()}, {"token", "boxcnD"}};
        scenario["drive +search"] = {{"stdout", json{{"items", {item}}}.dump()}};
        install_lark_cli();
        open_window();
        auto dialog = open_dialog();
        search(*dialog, QStringLiteral("报告"));
        select_row(*dialog, 0);

        // Into a folder that does not exist yet.
        const fs::path target = profile->home() / "新资料" / "报告 副本.docx";
        files->answer_with(qpath(target));
        QTest::mouseClick(dialog->feishu_download_button(), Qt::LeftButton);
        // The download button stays enabled while the download runs.
        QVERIFY(dialog->feishu_download_button()->isEnabled());
        QVERIFY(test::wait_until([&] { return dialog->running_calls() == 0; }));

        QCOMPARE(files->dialogs().size(), std::size_t(1));
        const test::RecordedFileDialog& chooser = files->dialogs()[0];
        QCOMPARE(chooser.title, QStringLiteral("保存飞书资料"));
        QCOMPARE(chooser.accept_mode, int(QFileDialog::AcceptSave));
        QCOMPARE(chooser.directory, qpath(profile->home() / "Downloads"));
        // The proposed path is Downloads joined with the cleaned name, whatever the chosen target
        // is.
        QCOMPARE(chooser.proposed,
                 QStringList{qpath(profile->home() / "Downloads" / proposed.toStdString())});

        // The file holds text naming boxcnD, so the selected row's token reached the download. Its
        // new folder was created on the way.
        QCOMPARE(test::read_text(target), std::string("downloaded boxcnD"));
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, QStringLiteral("下载完成"));
        QCOMPARE(boxes->boxes()[0].text, QStringLiteral("资料已经保存到：\n") + qpath(target));
        const auto calls = lark_calls_of("+download");
        QCOMPARE(calls.size(), std::size_t(1));
        // The download runs with the chosen file's folder as working directory.
        QCOMPARE(dumped(calls[0]["cwd"]), dumped(json(target.parent_path().string())));
    }

    void downloadingWithoutADownloadableRow_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("row");  // -1: none selected
        // Each row leaves nothing to download: the nothing-found row, an item without a token, and
        // no selection at all, marked by -1.
        QTest::newRow("the nothing-found row") << R"({"items":[]})" << 0;
        QTest::newRow("an item without token") << R"({"items":[{"title":"无令牌"}]})" << 0;
        QTest::newRow("no selection") << R"({"items":[{"title":"有","token":"t"}]})" << -1;
    }

    void downloadingWithoutADownloadableRow() {
        QFETCH(QString, answer);
        QFETCH(int, row);
        scenario["drive +search"] = {{"stdout", answer.toStdString()}};
        install_lark_cli();
        open_window();
        auto dialog = open_dialog();
        search(*dialog, QStringLiteral("资料"));
        if (row >= 0) {
            select_row(*dialog, row);
        }
        // The check happens before any chooser opens: one box, no chooser, no call.
        QTest::mouseClick(dialog->feishu_download_button(), Qt::LeftButton);
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, FAILED);
        QCOMPARE(boxes->boxes()[0].text, QStringLiteral("请选择可以下载的飞书资料"));
        QVERIFY(files->dialogs().empty());
        QCOMPARE(dialog->running_calls(), std::size_t(0));
    }

    // No chooser answer is queued, so the save chooser returns as cancelled, and no download call
    // or box follows.
    void aCancelledSaveDownloadsNothing() {
        scenario["drive +search"] = {{"stdout", R"({"items":[{"title":"表","token":"t"}]})"}};
        install_lark_cli();
        open_window();
        auto dialog = open_dialog();
        search(*dialog, QStringLiteral("表"));
        select_row(*dialog, 0);
        QTest::mouseClick(dialog->feishu_download_button(), Qt::LeftButton);
        QCOMPARE(files->dialogs().size(), std::size_t(1));
        QCOMPARE(dialog->running_calls(), std::size_t(0));
        QVERIFY(lark_calls_of("+download").empty());
        QVERIFY(boxes->boxes().empty());
    }

    void uploadingAFile() {
        install_lark_cli();
        open_window();
        auto dialog = open_dialog();
        // The file name has a space, "&", "%" and "^", to show it passes as one argument.
        const fs::path file = profile->home() / "Documents" / "报价 a&b%^.txt";
        test::write_text(file, "报价单");
        files->answer_with(qpath(file));
        QTest::mouseClick(dialog->feishu_upload_button(), Qt::LeftButton);
        // Like download, the upload button stays enabled while the call runs.
        QVERIFY(dialog->feishu_upload_button()->isEnabled());
        QVERIFY(test::wait_until([&] { return dialog->running_calls() == 0; }));

        QCOMPARE(files->dialogs().size(), std::size_t(1));
        QCOMPARE(files->dialogs()[0].title, QStringLiteral("选择要上传到飞书的文件"));
        QCOMPARE(files->dialogs()[0].directory, qpath(profile->home() / "Documents"));
        // The upload chooser has no restricting filter: its filters do not contain the document
        // filter's leading word.
        QVERIFY(!files->dialogs()[0].name_filters.join(QString()).contains(QStringLiteral("支持")));
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, QStringLiteral("上传成功"));
        QCOMPARE(boxes->boxes()[0].text, QStringLiteral("文件已经上传到你的飞书云空间根目录。"));
        const auto calls = lark_calls_of("+upload");
        QCOMPARE(calls.size(), std::size_t(1));
        // Only the bare file name is passed. The working directory is set to its folder instead.
        QCOMPARE(dumped(calls[0]["argv"]),
                 dumped(json({"--profile", "quenmoral-ai", "drive", "+upload", "--as", "user",
                              "--file", "报价 a&b%^.txt", "--json"})));
        QCOMPARE(dumped(calls[0]["cwd"]), dumped(json(file.parent_path().string())));
    }

    // The library's calls hold what they need: a dialog deleted in the middle of a search
    // lets the search end without touching it.
    void aDialogDeletedDuringASearch() {
        // The 800 ms delay keeps the search running while the dialog is deleted.
        scenario["drive +search"] = {{"stdout", R"({"items":[{"title":"迟到"}]})"},
                                     {"sleep_ms", 800}};
        install_lark_cli();
        open_window();
        auto dialog = open_dialog();
        dialog->feishu_search_edit()->setText(QStringLiteral("迟到"));
        QTest::mouseClick(dialog->feishu_search_button(), Qt::LeftButton);
        // Exactly one call is running before the dialog is destroyed.
        QCOMPARE(dialog->running_calls(), std::size_t(1));
        dialog.reset();
        // Waits for the search to end in the pool. The event loop then runs anything it queued
        // back, with no dialog left to receive it.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
        QVERIFY(test::event_loop_passed());
        // The search still ran once, and its result raised no box.
        QCOMPARE(lark_calls_of("+search").size(), std::size_t(1));
        QVERIFY(boxes->boxes().empty());
    }
};

}  // namespace qm

// The .moc include after this line is needed because the Q_OBJECT test class is declared in this
// .cpp file.
QM_UI_TEST_MAIN(qm::ExtensionsDialogTest)
#include "extensions_dialog.moc"
