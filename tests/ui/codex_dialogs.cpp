// The Codex connection dialog and the translation dialog against a Responses endpoint on
// 127.0.0.1, alone and as the window's tool grid opens them.

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>
#include <QThreadPool>

#include "app/desktop_dialogs_codex.h"
#include "app/texts.h"
#include "core/codex_config.h"
#include "core/secret_store.h"
#include "core/settings.h"
#include "support/fake_responses_server.h"
#include "support/ui_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// open_window writes this model into the settings and config_dialog passes it on, so the dialog's
// request must name it.
constexpr const char* MODEL = "gpt-5.5";
// Stored and typed keys differ, so a case can tell which one reached the authorization header and
// the secret store.
constexpr const char* STORED_KEY = "sk-stored-5d1e0c";
constexpr const char* TYPED_KEY = "sk-typed-91af27";

// A success box holds SUCCESS_TEXT, then an optional backup sentence, then SUCCESS_TAIL.
// aSaveReportsTheBackupOnlyWhenThereWasAFile builds both forms.
const QString SUCCESS_TEXT = QStringLiteral("配置已经写入 Codex 与 Codex++ 共用的配置目录。");
const QString SUCCESS_TAIL = QStringLiteral("\n\n重新启动当前运行方式后即可在其界面中使用。");

// Gives an empty string when the header is absent, so a comparison fails with a readable value
// instead of throwing as at() would.
std::string authorization(const test::RecordedRequest& request) {
    auto it = request.headers.find("authorization");
    return it == request.headers.end() ? std::string() : it->second;
}

}  // namespace

// Each case starts a fresh fake Responses endpoint. Dialogs are either built directly over the
// window or opened through its tool grid, and their pool work is awaited before teardown.
class CodexDialogsTest : public test::WindowTest {
    Q_OBJECT

    std::unique_ptr<test::FakeResponsesServer> server;

    // Settings are taken by value so the default model can be filled in. It is added only when
    // absent, so a case passing its own model keeps it.
    void open_window(nlohmann::json settings = nlohmann::json::object()) {
        if (!settings.contains("codex_model")) {
            settings["codex_model"] = MODEL;
        }
        WindowTest::open_window(settings);
    }

    // Builds a dialog for the codex runtime, parented to the window. The callback counts applies
    // into *applied when a counter is given. show() is used instead of exec(), so the case keeps
    // control and can click. The returned pointer owns the dialog, so resetting it deletes the
    // dialog.
    std::unique_ptr<app::CodexConfigDialog> config_dialog(int* applied = nullptr,
                                                          std::string model = MODEL) {
        auto dialog = std::make_unique<app::CodexConfigDialog>(
            window->config_manager(), "codex", std::move(model),
            [applied] {
                if (applied) {
                    ++*applied;
                }
            },
            window.get());
        dialog->show();
        return dialog;
    }

    // This is the file a save writes and a refusal or failure must leave as it was.
    fs::path config_toml() const { return profile->codex_home() / "config.toml"; }

    // Returns the first recorded box with that title, or nullptr when none matches.
    const test::RecordedBox* box_titled(const QString& title) const {
        for (const auto& box : boxes->boxes()) {
            if (box.title == title) {
                return &box;
            }
        }
        return nullptr;
    }

    void set_up() override { server = std::make_unique<test::FakeResponsesServer>(); }

    // Waits up to 60s for the dialogs' pool work to end before the window and server go, so no
    // background call still uses them.
    void tear_down() override {
        QVERIFY(QThreadPool::globalInstance()->waitForDone(60000));
        window.reset();
        server.reset();
    }

  private slots:
    // ---- Codex connection dialog ----

    void openingShowsTheRuntimeStatusAndTheSavedAddress() {
        // The address field shows the address saved in settings.
        open_window({{"codex_api_base", "https://api.example.com/v1"}});
        auto dialog = config_dialog();
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Codex 配置"));
        QVERIFY(dialog->isModal());
        // Nothing is installed on this profile's empty PATH.
        QCOMPARE(dialog->status_label()->text(),
                 QStringLiteral("Codex 原生：未安装 Codex。配置位置：") +
                     QString::fromStdString(config_toml().string()));
        QCOMPARE(dialog->status_label()->objectName(), QStringLiteral("dialogHint"));
        QVERIFY(dialog->status_label()->wordWrap());
        QCOMPARE(dialog->status_label()->textFormat(), Qt::PlainText);
        QCOMPARE(dialog->address_edit()->text(), QStringLiteral("https://api.example.com/v1"));
        QVERIFY(dialog->address_edit()->placeholderText().endsWith(QStringLiteral("/v1")));
        QVERIFY(dialog->address_edit()->placeholderText().startsWith(QStringLiteral("https://")));
        QCOMPARE(dialog->key_edit()->text(), QString());
        QCOMPARE(dialog->key_edit()->echoMode(), QLineEdit::Password);
        QCOMPARE(dialog->key_edit()->placeholderText(),
                 QStringLiteral("已保存可留空，修改时输入新 Key"));
        QCOMPARE(dialog->toggle_button()->text(), QStringLiteral("显示"));
        QCOMPARE(dialog->cancel_button()->objectName(), QStringLiteral("quietButton"));
        QCOMPARE(dialog->test_button()->objectName(), QStringLiteral("quietButton"));
        QCOMPARE(dialog->save_button()->text(), QStringLiteral("保存并应用"));
        QVERIFY(dialog->findChild<QLabel*>(QStringLiteral("dialogTitle")));
        // The note on the key names how this system protects it.
        const std::string_view note = app::system_text("secret_storage_note");
        const auto hints = dialog->findChildren<QLabel*>(QStringLiteral("dialogHint"));
        QVERIFY(std::any_of(hints.begin(), hints.end(), [&](const QLabel* hint) {
            return hint->text() == QString::fromUtf8(note.data(), qsizetype(note.size()));
        }));
    }

    void showingTheKeyAndHidingItAgain() {
        open_window();
        auto dialog = config_dialog();
        dialog->key_edit()->setText(QString::fromLatin1(TYPED_KEY));
        QTest::mouseClick(dialog->toggle_button(), Qt::LeftButton);
        QCOMPARE(dialog->key_edit()->echoMode(), QLineEdit::Normal);
        QCOMPARE(dialog->toggle_button()->text(), QStringLiteral("隐藏"));
        QTest::mouseClick(dialog->toggle_button(), Qt::LeftButton);
        QCOMPARE(dialog->key_edit()->echoMode(), QLineEdit::Password);
        QCOMPARE(dialog->toggle_button()->text(), QStringLiteral("显示"));
        QCOMPARE(dialog->key_edit()->text(), QString::fromLatin1(TYPED_KEY));
    }

    // Each row runs the case once. save picks the save button, or the test button when false.
    void anEmptyKeyFieldUsesTheStoredKey_data() {
        QTest::addColumn<bool>("save");
        QTest::newRow("test") << false;
        QTest::newRow("save") << true;
    }

    void anEmptyKeyFieldUsesTheStoredKey() {
        QFETCH(bool, save);
        open_window();
        // Only a stored key exists; the key field stays empty.
        window->secrets().set(SECRET_CODEX_API_KEY, STORED_KEY);
        int applied = 0;
        auto dialog = config_dialog(&applied);
        // The address has spaces around it. The request still reaches the server.
        dialog->address_edit()->setText(QString::fromStdString("  " + server->base_url() + "  "));
        QTest::mouseClick(save ? dialog->save_button() : dialog->test_button(), Qt::LeftButton);
        // Both buttons are checked right after the click, while the pool call is still running.
        QVERIFY(!dialog->test_button()->isEnabled());
        QVERIFY(!dialog->save_button()->isEnabled());
        QVERIFY(test::wait_until([&] { return dialog->running_calls() == 0; }));
        QVERIFY(dialog->test_button()->isEnabled());
        QVERIFY(dialog->save_button()->isEnabled());

        const auto requests = server->response_requests();
        QCOMPARE(requests.size(), std::size_t(1));
        QCOMPARE(authorization(requests[0]), std::string("Bearer ") + STORED_KEY);
        const nlohmann::json body = requests[0].json();
        QCOMPARE(body.value("model", ""), std::string(MODEL));
        QCOMPARE(body.value("input", ""), std::string(CONNECTION_TEST_PROMPT));
        // The connection test caps the output at 32 tokens.
        QCOMPARE(body.value("max_output_tokens", 0), 32);
        if (save) {
            // A save applies once, reports success, writes config.toml and keeps the stored key.
            QCOMPARE(applied, 1);
            QVERIFY(box_titled(QStringLiteral("配置成功")));
            QVERIFY(fs::exists(config_toml()));
            QCOMPARE(window->secrets().get(SECRET_CODEX_API_KEY), std::string(STORED_KEY));
        } else {
            // A test alone shows its result in the status label and writes no file and no box.
            QCOMPARE(dialog->status_label()->text(),
                     QStringLiteral("连接成功：") + QStringLiteral("好的，已经处理完成。"));
            QVERIFY(!fs::exists(config_toml()));
            QVERIFY(boxes->boxes().empty());
        }
    }

    void aTypedKeyWinsOverTheStoredOne() {
        open_window();
        window->secrets().set(SECRET_CODEX_API_KEY, STORED_KEY);
        auto dialog = config_dialog();
        dialog->address_edit()->setText(QString::fromStdString(server->base_url()));
        // The typed key has a leading space; both the header and the store hold it without that
        // space.
        dialog->key_edit()->setText(QStringLiteral(" ") + QString::fromLatin1(TYPED_KEY));
        QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
        QVERIFY(test::wait_until([&] { return dialog->running_calls() == 0; }));
        const auto requests = server->response_requests();
        QCOMPARE(requests.size(), std::size_t(1));
        QCOMPARE(authorization(requests[0]), std::string("Bearer ") + TYPED_KEY);
        QCOMPARE(window->secrets().get(SECRET_CODEX_API_KEY), std::string(TYPED_KEY));
    }

    // Refusals: no key anywhere stops before any work; no model fails in the client before
    // any request. Neither touches config.toml.
    void refusedWithoutARequest_data() {
        QTest::addColumn<bool>("save");
        QTest::addColumn<QString>("model");
        QTest::addColumn<bool>("storedKey");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("statusAfter");
        const QString opening = QStringLiteral("opening");
        // Columns: save button, model, whether a key is stored, box text, and status afterwards.
        // "opening" stands for the status as opened: a missing key is refused before the status
        // changes, while a missing model first shows the busy text.
        QTest::newRow("test without a key")
            << false << MODEL << false << QStringLiteral("请输入 API Key") << opening;
        QTest::newRow("save without a key")
            << true << MODEL << false << QStringLiteral("请输入 API Key") << opening;
        QTest::newRow("test without a model")
            << false << "" << true << QStringLiteral("请先选择 Codex 模型")
            << QStringLiteral("正在测试真实 API 连接...");
        QTest::newRow("save without a model")
            << true << "" << true << QStringLiteral("请先选择 Codex 模型")
            << QStringLiteral("正在测试并写入本机 Codex...");
    }

    void refusedWithoutARequest() {
        QFETCH(bool, save);
        QFETCH(QString, model);
        QFETCH(bool, storedKey);
        QFETCH(QString, message);
        QFETCH(QString, statusAfter);
        open_window();
        if (storedKey) {
            window->secrets().set(SECRET_CODEX_API_KEY, STORED_KEY);
        }
        int applied = 0;
        auto dialog = config_dialog(&applied, model.toStdString());
        const QString opening = dialog->status_label()->text();
        dialog->address_edit()->setText(QString::fromStdString(server->base_url()));
        QTest::mouseClick(save ? dialog->save_button() : dialog->test_button(), Qt::LeftButton);
        // The box is awaited before the calls settle, since the missing-model refusal comes back
        // from the pool.
        QVERIFY(test::wait_until([&] { return !boxes->boxes().empty(); }));
        QVERIFY(test::wait_until([&] { return dialog->running_calls() == 0; }));

        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, QStringLiteral("暂时无法完成"));
        QCOMPARE(boxes->boxes()[0].text, message);
        QCOMPARE(dialog->status_label()->text(),
                 statusAfter == QStringLiteral("opening") ? opening : statusAfter);
        QVERIFY(dialog->test_button()->isEnabled());
        QVERIFY(dialog->save_button()->isEnabled());
        QVERIFY(dialog->isVisible());
        // requests() covers every request, not just Responses ones, so nothing at all reached the
        // server.
        QVERIFY(server->requests().empty());
        QCOMPARE(applied, 0);
        QVERIFY(!fs::exists(config_toml()));
    }

    void aFailedTestKeepsTheBusyTextAndShowsTheReason_data() {
        QTest::addColumn<bool>("save");
        QTest::newRow("test") << false;
        QTest::newRow("save") << true;
    }

    void aFailedTestKeepsTheBusyTextAndShowsTheReason() {
        QFETCH(bool, save);
        open_window();
        // A config.toml already exists, so the case can show a failed save leaves it unchanged
        // byte for byte.
        const std::string earlier = "# mine\nmodel = \"o3\"\n";
        test::write_text(config_toml(), earlier);
        test::FakeReply refused;
        // A 401 whose JSON body carries a message. The box shows that message after "API 连接失败：".
        refused.status = 401;
        refused.raw_body = R"({"error":{"message":"Incorrect API key provided"}})";
        server->queue_reply(refused);
        int applied = 0;
        auto dialog = config_dialog(&applied);
        dialog->address_edit()->setText(QString::fromStdString(server->base_url()));
        dialog->key_edit()->setText(QString::fromLatin1(TYPED_KEY));
        QTest::mouseClick(save ? dialog->save_button() : dialog->test_button(), Qt::LeftButton);
        QVERIFY(test::wait_until([&] { return dialog->running_calls() == 0; }));

        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, QStringLiteral("暂时无法完成"));
        QCOMPARE(boxes->boxes()[0].text,
                 QStringLiteral("API 连接失败：Incorrect API key provided"));
        // After a failure the busy text stays in the status label, and the reason goes only to the
        // box.
        QCOMPARE(dialog->status_label()->text(), save
                                                     ? QStringLiteral("正在测试并写入本机 Codex...")
                                                     : QStringLiteral("正在测试真实 API 连接..."));
        QVERIFY(dialog->test_button()->isEnabled());
        QVERIFY(dialog->save_button()->isEnabled());
        QVERIFY(dialog->isVisible());
        QCOMPARE(applied, 0);
        // Nothing was written: not the file, not the key, not the address.
        QCOMPARE(test::read_text(config_toml()), earlier);
        QCOMPARE(window->secrets().get(SECRET_CODEX_API_KEY), std::string());
        QCOMPARE(profile->read_config().value("codex_api_base", std::string()), std::string());
    }

    void aSaveReportsTheBackupOnlyWhenThereWasAFile_data() {
        QTest::addColumn<bool>("previousFile");
        QTest::newRow("no previous config.toml") << false;
        QTest::newRow("previous config.toml") << true;
    }

    void aSaveReportsTheBackupOnlyWhenThereWasAFile() {
        QFETCH(bool, previousFile);
        open_window();
        if (previousFile) {
            test::write_text(config_toml(), "# mine\nmodel = \"o3\"\n");
        }
        int applied = 0;
        auto dialog = config_dialog(&applied);
        dialog->address_edit()->setText(QString::fromStdString(server->base_url()));
        dialog->key_edit()->setText(QString::fromLatin1(TYPED_KEY));
        QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
        // The busy text is set on the click itself, before any reply arrives.
        QCOMPARE(dialog->status_label()->text(), QStringLiteral("正在测试并写入本机 Codex..."));
        QVERIFY(test::wait_until([&] { return dialog->running_calls() == 0; }));

        QCOMPARE(applied, 1);
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        const test::RecordedBox& box = boxes->boxes()[0];
        QCOMPARE(box.title, QStringLiteral("配置成功"));
        QCOMPARE(box.icon, int(QMessageBox::Information));
        // The backup sentence appears only when a config.toml existed before the save.
        QCOMPARE(box.text, SUCCESS_TEXT +
                               (previousFile ? QStringLiteral(" 原配置已自动备份。") : QString()) +
                               SUCCESS_TAIL);
        QVERIFY(!dialog->isVisible());
        QCOMPARE(dialog->result(), int(QDialog::Accepted));

        const std::string written = test::read_text(config_toml());
        QVERIFY(written.find("base_url = \"" + server->base_url() + "\"") != std::string::npos);
        // The key is never written into config.toml. It goes to the secret store, and the address
        // goes to the app config.
        QVERIFY(written.find(TYPED_KEY) == std::string::npos);
        QCOMPARE(profile->read_config().value("codex_api_base", ""), server->base_url());
        QCOMPARE(window->secrets().get(SECRET_CODEX_API_KEY), std::string(TYPED_KEY));
        // One test request, then the write: no second request.
        QCOMPARE(server->response_requests().size(), std::size_t(1));
    }

    // Through the window: the tile opens the dialog with the saved runtime and model; a save
    // whose dialog was cancelled meanwhile still applies, runs config_applied (which forgets
    // the conversations the task service continues) and reports success.
    void aSaveWhoseDialogWasClosedStillApplies() {
        const fs::path project = profile->home() / "project";
        fs::create_directories(project);
        const fs::path bin = profile->home() / "bin";
        fs::create_directories(bin);
        // PATH holds only this folder, with the fake program linked as codex. Both status texts
        // below still report Codex++ as not installed.
        fs::create_symlink(test::fake_program_dir("fake_codex") / "fake_codex", bin / "codex");
        // ScopedEnv restores PATH when the case ends.
        test::ScopedEnv path("PATH", bin.string());
        open_window({{"codex_runtime", "codex_plus"}, {"codex_model", "gpt-5.6-sol"}});

        // A conversation the next desktop task of Codex++ would continue.
        const Task task = window->service().submit("desktop", "你好", project.string());
        // Waits for a final status, so the desktop session of codex_plus exists before the save.
        QVERIFY(test::wait_until([&] {
            const auto current = window->service().get_task(task.id);
            return current && is_final_status(current->status);
        }));
        QVERIFY(window->service().session("desktop", "codex_plus").has_value());

        // Only config_applied refreshes the strip's status line while this test runs.
        window->status_timer()->stop();
        window->runtime_strip()->runtime_detail()->setText(QStringLiteral("stale"));

        test::FakeReply slow;
        // The 1500ms delay keeps the save running while the cancel click closes the dialog.
        slow.delay = 1500ms;
        server->set_default_reply(slow);
        QPointer<app::CodexConfigDialog> opened;
        QString status_on_opening;
        auto found = test::when_modal<app::CodexConfigDialog>([&](app::CodexConfigDialog& dialog) {
            opened = &dialog;
            status_on_opening = dialog.status_label()->text();
            dialog.address_edit()->setText(QString::fromStdString(server->base_url()));
            dialog.key_edit()->setText(QString::fromLatin1(TYPED_KEY));
            // Save, then cancel at once, inside the modal hook: the save's outcome must not depend
            // on the dialog staying open.
            QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
            QTest::mouseClick(dialog.cancel_button(), Qt::LeftButton);
        });
        // Tool button 2 opens the connection dialog.
        QTest::mouseClick(window->tool_grid()->tool_button(2), Qt::LeftButton);
        QVERIFY(*found);
        QVERIFY(
            status_on_opening.startsWith(QStringLiteral("Codex++：未安装 Codex++。配置位置：")));
        // The dialog is closed but alive until its save has ended.
        QVERIFY(!opened.isNull());
        QVERIFY(!opened->isVisible());
        // No file yet: the delayed reply has not come back.
        QVERIFY(!fs::exists(config_toml()));

        QVERIFY(test::wait_until([&] { return opened.isNull(); }));
        const test::RecordedBox* box = box_titled(QStringLiteral("配置成功"));
        QVERIFY(box);
        QCOMPARE(box->text, SUCCESS_TEXT + SUCCESS_TAIL);
        const auto requests = server->response_requests();
        QCOMPARE(requests.size(), std::size_t(1));
        QCOMPARE(requests[0].json().value("model", ""), std::string("gpt-5.6-sol"));
        QVERIFY(fs::exists(config_toml()));
        QCOMPARE(profile->read_config().value("codex_api_base", ""), server->base_url());
        QCOMPARE(profile->read_config().value("codex_runtime", ""), std::string("codex_plus"));
        // Applying the config forgets the desktop session of codex_plus.
        QVERIFY(!window->service().session("desktop", "codex_plus").has_value());
        QCOMPARE(window->service().runtime(), std::string("codex_plus"));
        QVERIFY(window->runtime_strip()->runtime_detail()->text().startsWith(
            QStringLiteral("未安装 Codex++ · ")));
        // The next task's environment carries the key just stored.
        QCOMPARE(window->config_manager().environment("codex_plus").at(PROVIDER_ENV_KEY),
                 std::string(TYPED_KEY));
    }

    void aDialogDeletedDuringItsSaveChangesNothingVisible() {
        open_window();
        test::FakeReply slow;
        // The 800ms delay puts the dialog's deletion inside the running call.
        slow.delay = 800ms;
        server->set_default_reply(slow);
        int applied = 0;
        auto dialog = config_dialog(&applied);
        dialog->address_edit()->setText(QString::fromStdString(server->base_url()));
        dialog->key_edit()->setText(QString::fromLatin1(TYPED_KEY));
        QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
        dialog.reset();
        QVERIFY(QThreadPool::globalInstance()->waitForDone(30000));
        // Its deliveries were queued before the work ended; they have been handled now.
        QVERIFY(test::event_loop_passed());
        // The work itself ran to its end; only its delivery was dropped.
        QVERIFY(fs::exists(config_toml()));
        // The callback never ran and no box was recorded, although the file was written.
        QCOMPARE(applied, 0);
        QVERIFY(boxes->boxes().empty());
    }

    // ---- translation dialog ----

    void theTileOpensTranslationWithTheClipboardText_data() {
        QTest::addColumn<QString>("clipboard");
        QTest::newRow("text on the clipboard") << QStringLiteral("Build passed.\n第二行");
        QTest::newRow("empty clipboard") << QString();
    }

    void theTileOpensTranslationWithTheClipboardText() {
        QFETCH(QString, clipboard);
        open_window();
        // The tile fills the source field from the clipboard when it opens.
        QGuiApplication::clipboard()->setText(clipboard);
        QString source;
        QString title;
        QStringList languages;
        QStringList codes;
        QPointer<app::TranslationDialog> opened;
        // Values are captured into locals, since the dialog is deleted after closing. A QCOMPARE
        // failing inside the lambda leaves only the lambda.
        auto found = test::when_modal<app::TranslationDialog>([&](app::TranslationDialog& dialog) {
            opened = &dialog;
            source = dialog.source_edit()->toPlainText();
            title = dialog.windowTitle();
            for (int i = 0; i < dialog.language_combo()->count(); ++i) {
                languages << dialog.language_combo()->itemText(i);
                codes << dialog.language_combo()->itemData(i).toString();
            }
            QCOMPARE(dialog.language_combo()->currentIndex(), 0);
            QCOMPARE(dialog.size(), QSize(680, 560));
            QVERIFY(dialog.result_edit()->isReadOnly());
            QCOMPARE(dialog.source_edit()->placeholderText(),
                     QStringLiteral("粘贴 Codex 回复、网页文字或其他内容"));
            QCOMPARE(dialog.result_edit()->placeholderText(),
                     QStringLiteral("翻译结果会显示在这里"));
            QCOMPARE(dialog.close_button()->objectName(), QStringLiteral("quietButton"));
            // The close button accepts the dialog rather than rejecting it.
            QTest::mouseClick(dialog.close_button(), Qt::LeftButton);
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
        });
        QTest::mouseClick(window->tool_grid()->tool_button(1), Qt::LeftButton);
        QVERIFY(*found);
        QCOMPARE(source, clipboard);
        QCOMPARE(title, QStringLiteral("内容翻译"));
        // Six languages in a fixed order, with index 0 as the default and a code stored as each
        // item's data.
        QCOMPARE(languages, (QStringList{"简体中文", "English", "Français", "Русский", "日本語",
                                         "Tiếng Việt"}));
        QCOMPARE(codes, (QStringList{"zh-CN", "en", "fr", "ru", "ja", "vi"}));
        // The closed dialog is deleted within 5s.
        QVERIFY(test::wait_until([&] { return opened.isNull(); }, 5s));
    }

    void blankTextAsksForContentWithoutARequest() {
        open_window({{"codex_api_base", server->base_url()}});
        window->secrets().set(SECRET_CODEX_API_KEY, STORED_KEY);
        // The text is only spaces, a newline, a tab and the ideographic space U+3000. It counts as
        // empty.
        app::TranslationDialog dialog(window->translation_service(),
                                      QStringLiteral("  \n\t\u3000 "), window.get());
        dialog.show();
        QTest::mouseClick(dialog.translate_button(), Qt::LeftButton);
        // The box is checked right after the click with no wait, so the refusal is made
        // synchronously.
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, QStringLiteral("暂时无法完成"));
        QCOMPARE(boxes->boxes()[0].text, QStringLiteral("请输入需要翻译的内容"));
        QCOMPARE(dialog.running_calls(), std::size_t(0));
        QVERIFY(dialog.translate_button()->isEnabled());
        QCOMPARE(dialog.translate_button()->text(), QStringLiteral("开始翻译"));
        // Refused before any work was handed to the pool (no call running), so no request
        // can follow.
        QVERIFY(server->requests().empty());
    }

    void translationShowsTheReplyAndFreesTheButton() {
        open_window({{"codex_api_base", server->base_url()}});
        window->secrets().set(SECRET_CODEX_API_KEY, STORED_KEY);
        test::FakeReply reply;
        // The markup must appear verbatim as plain text in the result field.
        reply.text = "Hello, world. <b>not markup</b>";
        // The 300ms delay leaves time to check the busy button before the reply.
        reply.delay = 300ms;
        server->set_default_reply(reply);
        app::TranslationDialog dialog(window->translation_service(),
                                      QStringLiteral("\n  你好，世界。  \n"), window.get());
        dialog.show();
        // The language is picked by its stored code, not by its position in the list.
        dialog.language_combo()->setCurrentIndex(dialog.language_combo()->findData("en"));
        QTest::mouseClick(dialog.translate_button(), Qt::LeftButton);
        QVERIFY(!dialog.translate_button()->isEnabled());
        QCOMPARE(dialog.translate_button()->text(), QStringLiteral("翻译中..."));
        QVERIFY(test::wait_until([&] { return dialog.running_calls() == 0; }));

        QCOMPARE(dialog.result_edit()->toPlainText(), QString::fromStdString(reply.text));
        QVERIFY(dialog.translate_button()->isEnabled());
        QCOMPARE(dialog.translate_button()->text(), QStringLiteral("开始翻译"));
        QVERIFY(boxes->boxes().empty());
        const auto requests = server->response_requests();
        QCOMPARE(requests.size(), std::size_t(1));
        QCOMPARE(authorization(requests[0]), std::string("Bearer ") + STORED_KEY);
        const std::string input = requests[0].json().value("input", "");
        // The input starts with the instruction naming the language's display name and ends with
        // the trimmed source after a blank line.
        QVERIFY(input.rfind("请把下面内容翻译为English。", 0) == 0);
        QVERIFY(input.size() > 5 &&
                input.substr(input.size() - std::string("\n\n你好，世界。").size()) ==
                    "\n\n你好，世界。");
    }

    void aFailedTranslationShowsTheReason() {
        // No address and no key stored.
        open_window();
        // No address and no key are stored. The refusal comes back from the pool, and the result
        // field stays empty.
        app::TranslationDialog dialog(window->translation_service(), QStringLiteral("text"),
                                      window.get());
        dialog.show();
        QTest::mouseClick(dialog.translate_button(), Qt::LeftButton);
        QVERIFY(test::wait_until([&] { return dialog.running_calls() == 0; }));
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, QStringLiteral("暂时无法完成"));
        QCOMPARE(boxes->boxes()[0].text, QStringLiteral("请先完成 Codex 配置"));
        QVERIFY(dialog.translate_button()->isEnabled());
        QCOMPARE(dialog.translate_button()->text(), QStringLiteral("开始翻译"));
        QCOMPARE(dialog.result_edit()->toPlainText(), QString());
    }
};

}  // namespace qm

// Provides main for the test class and includes the generated Q_OBJECT code for it.
QM_UI_TEST_MAIN(qm::CodexDialogsTest)
#include "codex_dialogs.moc"
