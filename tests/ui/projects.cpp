// The projects card on real Codex state databases and rollout files: the tree, reading a
// conversation, continuing it (the runtime first, then the folder) and making a new project.

#include <ctime>

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTreeWidget>

#include "app/desktop_dialogs_projects.h"
#include "app/projects_card.h"
#include "core/sqlite_db.h"
#include "integration/runtime_stand_in.h"
#include "support/codex_state.h"
#include "support/ui_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// A rollout in the format Codex wrote before it recorded items: one line per message.
std::string legacy_line(const char* kind, const std::string& text, const char* time) {
    // Each call yields one JSON object and a newline, so joining calls builds a JSONL rollout with
    // one message per line; dump escapes quotes and line breaks in the text, and the reader has to
    // turn them back into the literal characters the dialog test expects.
    return nlohmann::json{{"timestamp", time},
                          {"type", "event_msg"},
                          {"payload", {{"type", kind}, {"message", text}}}}
               .dump() +
           "\n";
}

// Formats epoch seconds as the test expects the tree's time column to show them: month-day and
// hour:minute in the machine's local zone. For example, 100 seconds after the epoch reads "01-01
// 00:01" under UTC.
QString local_time(std::int64_t seconds) {
    const std::time_t t = seconds;
    std::tm parts{};
    // localtime_r fills this caller-owned struct rather than shared static storage; the 32-byte
    // buffer holds the 11-character result with room to spare.
    localtime_r(&t, &parts);
    char text[32] = {};
    std::strftime(text, sizeof text, "%m-%d %H:%M", &parts);
    return QString::fromLatin1(text);
}

}  // namespace

// Each test opens the main window over a profile whose home holds code/app, then fills a Codex
// state database or rollout files and checks the projects tree, the conversation dialog, the
// new-project dialog, and the task card state that continuing a conversation changes.
class ProjectsTest : public test::WindowTest {
    Q_OBJECT

    fs::path code;
    std::unique_ptr<test::ScopedEnv> plus_path;

    // Runs before each test, so code/app exists as a directory before open_in_app names it as the
    // workspace.
    void set_up() override {
        code = profile->home() / "code";
        fs::create_directories(code / "app");
    }
    // The window is dropped first, so the window and its service are gone before the environment
    // override ends.
    void tear_down() override {
        window.reset();
        plus_path.reset();
    }

    // Makes code/app both the current workspace and the only allowed one; refused or cancelled
    // changes are checked against this folder through saved_workspace().
    void open_in_app() {
        const std::string app = (code / "app").string();
        open_window({{"workspace", app}, {"allowed_workspaces", nlohmann::json::array({app})}});
    }

    QTreeWidget* tree() const { return window->projects_card()->tree(); }

    // Takes the settings lock for the read; the guard is released when the function returns.
    std::string saved_workspace() const {
        auto lock = window->settings().lock();
        return window->settings().workspace;
    }

    // True when any of the latest 10000 audit rows is a desktop runtime row at this level whose
    // message begins with start. rfind(start, 0) == 0 is a prefix test, so a message that goes on
    // with an error text after the colon still matches.
    bool logged(const std::string& level, const std::string& start) const {
        for (const AuditEvent& e : AuditStore(profile->audit_path()).recent(10000)) {
            if (e.category == "runtime" && e.level == level && e.channel == "desktop" &&
                e.message.rfind(start, 0) == 0) {
                return true;
            }
        }
        return false;
    }

    // workspace_exists comes from the disk. A folder that was never created yields a record the
    // dialog only lets the user read and that _activate_conversation refuses. The 50-character
    // title is longer than the resume hint shows, because the hint keeps only 42 of the
    // characters.
    ConversationRecord record(const fs::path& folder, const std::string& runtime = "codex") {
        ConversationRecord r;
        r.runtime = runtime;
        r.thread_id = "0199aaaa-bbbb-7ccc-8ddd-eeeeffff0001";
        r.workspace = folder.string();
        r.workspace_exists = fs::is_directory(folder);
        r.title = std::string(50, 'T');
        return r;
    }

  private slots:
    // Three threads under shop and one under a folder that is never created. The tree gets one
    // top-level row per folder with a conversation count, and shop comes first.
    void treeGroupsTheCatalogByProject() {
        const fs::path shop = code / "shop";
        fs::create_directories(shop);
        test::CodexStateDb state(profile->codex_home());
        // The expected child order s1, s3, s2 follows updated_at from high to low (1700000300,
        // 100, 0), and the 0 leaves the time cell empty.
        state.insert({.id = "s1",
                      .cwd = shop.string(),
                      .title = "修复登录",
                      .preview = "<b>粗</b>",
                      .updated_at = 1700000300});
        state.insert({.id = "s2", .cwd = shop.string(), .title = "整理", .updated_at = 0});
        state.insert({.id = "s3", .cwd = shop.string(), .title = "更新说明", .updated_at = 100});
        state.insert({.id = "g1",
                      .cwd = (code / "gone").string(),
                      .title = "旧项目的对话",
                      .updated_at = 200});
        open_in_app();

        QCOMPARE(tree()->headerItem()->text(0), QStringLiteral("项目与对话"));
        QCOMPARE(tree()->headerItem()->text(1), QStringLiteral("更新时间"));
        QCOMPARE(tree()->columnWidth(1), 92);
        QCOMPARE(tree()->topLevelItemCount(), 2);
        QTreeWidgetItem* project = tree()->topLevelItem(0);
        QCOMPARE(project->text(0), QStringLiteral("shop  ·  3 个对话"));
        QCOMPARE(project->text(1), QString());
        QCOMPARE(project->toolTip(0), QString::fromStdString(shop.string()));
        // The project row carries its folder and runtime in Qt::UserRole as a map but no
        // conversation, so row_conversation returns nothing for it; child rows carry their thread.
        const QVariantMap carried = project->data(0, Qt::UserRole).toMap();
        QCOMPARE(carried.value("workspace").toString(), QString::fromStdString(shop.string()));
        QCOMPARE(carried.value("runtime").toString(), QStringLiteral("codex"));
        QVERIFY(!app::row_conversation(project));
        QCOMPARE(tree()->topLevelItem(1)->text(0), QStringLiteral("gone  ·  1 个对话"));

        // Catalog order under the project; the time column empty for 0.
        const std::vector<std::pair<QString, QString>> rows{
            {QStringLiteral("修复登录"), local_time(1700000300)},
            {QStringLiteral("更新说明"), local_time(100)},
            {QStringLiteral("整理"), QString()}};
        QCOMPARE(project->childCount(), int(rows.size()));
        for (int i = 0; i < project->childCount(); ++i) {
            QCOMPARE(project->child(i)->text(0), rows[i].first);
            QCOMPARE(project->child(i)->text(1), rows[i].second);
        }
        QCOMPARE(app::row_conversation(project->child(0))->thread_id, std::string("s1"));
        // A summary that looks like markup is shown as written.
        QVERIFY(project->child(0)->toolTip(0).contains(QStringLiteral("&lt;b&gt;")));
        QCOMPARE(tree()->topLevelItem(1)->child(0)->text(0),
                 QStringLiteral("旧项目的对话  [项目位置已失效]"));

        // Closed at first; a single click opens and closes a project, not a conversation.
        QVERIFY(!project->isExpanded());
        // A click toggles expansion only on a project row; clicking a child leaves its parent
        // open.
        window->project_item_clicked(project, 0);
        QVERIFY(project->isExpanded());
        window->project_item_clicked(project->child(0), 0);
        QVERIFY(project->isExpanded());
        window->project_item_clicked(project, 0);
        QVERIFY(!project->isExpanded());

        // A new conversation shows after a refresh, with every project closed again.
        window->project_item_clicked(project, 0);
        // The insert happens with the window open, and the tree reads the database again only on
        // refresh. The rebuilt tree starts with every project closed, although shop was open.
        state.insert({.id = "s4", .cwd = shop.string(), .title = "新的", .updated_at = 1700000400});
        QTest::mouseClick(window->projects_card()->refresh_button(), Qt::LeftButton);
        QCOMPARE(tree()->topLevelItem(0)->text(0), QStringLiteral("shop  ·  4 个对话"));
        QVERIFY(!tree()->topLevelItem(0)->isExpanded());
    }

    // Two failures: no state_5.sqlite at all, which is silent, and a threads table lacking columns
    // the catalog reads, which logs a WARN row. Either way the tree is empty and no box appears.
    void unreadableCatalogLeavesAnEmptyTree_data() {
        QTest::addColumn<bool>("database");
        QTest::addColumn<bool>("warned");
        QTest::newRow("no Codex database yet") << false << false;
        QTest::newRow("threads table without a column") << true << true;
    }

    void unreadableCatalogLeavesAnEmptyTree() {
        QFETCH(bool, database);
        QFETCH(bool, warned);
        if (database) {
            // Only three columns, so reading the catalog from this table fails.
            SqliteDb db(profile->codex_home() / "state_5.sqlite");
            db.exec("CREATE TABLE threads (id TEXT, cwd TEXT, title TEXT)");
            db.exec("INSERT INTO threads VALUES ('t', '/x', 'x')");
        }
        open_in_app();
        QCOMPARE(tree()->topLevelItemCount(), 0);
        QCOMPARE(logged("WARN", "读取 Codex 对话列表失败："), warned);
        QVERIFY(boxes->boxes().empty());
    }

    void conversationDialogShowsTheMessagesAsWritten() {
        const fs::path shop = code / "shop";
        fs::create_directories(shop);
        // A rollout in the legacy one-line-per-message form; s2 points at a file that does not
        // exist.
        const fs::path rollout = profile->codex_home() / "sessions" / "rollout.jsonl";
        fs::create_directories(rollout.parent_path());
        // Mixes HTML-special characters, both quote kinds and a line break, to check that the
        // browser shows them literally.
        const std::string question = "a < b && c > \"d\" 'e'\n第二行";
        test::write_text(rollout,
                         legacy_line("user_message", question, "2026-03-07T09:05:00Z") +
                             legacy_line("agent_message", "好的 <ok>", "2026-03-07T09:05:03Z"));
        test::CodexStateDb state(profile->codex_home());
        state.insert({.id = "s1",
                      .cwd = shop.string(),
                      .title = "<i>标题</i>",
                      .updated_at = 9,
                      .rollout_path = rollout.string()});
        state.insert({.id = "s2",
                      .cwd = shop.string(),
                      .title = "没有记录",
                      .updated_at = 8,
                      .rollout_path = (profile->home() / "missing.jsonl").string()});
        open_in_app();
        QTreeWidgetItem* project = tree()->topLevelItem(0);

        // Filled inside the modal callback, before close_button ends the dialog, so the values can
        // be checked after open_conversation_item returns.
        struct Shown {
            QString title, heading, note, text;
            int heading_format = 0;
            bool can_continue = false;
        };
        // when_modal acts on the next ConversationDialog that opens modally. The test dereferences
        // its result after the opening call to check that the callback ran.
        const auto read_dialog = [](Shown& shown) {
            return test::when_modal<app::ConversationDialog>([&shown](app::ConversationDialog& d) {
                shown = {d.windowTitle(),           d.heading()->text(),
                         d.note()->text(),          d.browser()->toPlainText(),
                         d.heading()->textFormat(), d.continue_button()->isEnabled()};
                d.close_button()->click();
            });
        };
        Shown shown;
        auto seen = read_dialog(shown);
        // Opening selects the row (selected_project_conversation) but does not choose the
        // conversation for the next task; current_conversation_id stays empty.
        window->open_conversation_item(project->child(0), 0);
        QVERIFY(*seen);
        QCOMPARE(shown.title, QStringLiteral("对话记录"));
        QCOMPARE(shown.heading, QStringLiteral("<i>标题</i>"));
        QCOMPARE(shown.heading_format, int(Qt::PlainText));
        QCOMPARE(shown.note, QStringLiteral("Codex 原生 · 最新内容在上面 · 共 2 段文字往来 · "
                                            "代码和技术日志已隐藏"));
        // Newest first; the special characters literal, the line break kept.
        QCOMPARE(shown.text,
                 QStringLiteral("Codex\n好的 <ok>\n我\na < b && c > \"d\" 'e'\n第二行"));
        QVERIFY(shown.can_continue);
        QCOMPARE(window->selected_project_conversation()->thread_id, std::string("s1"));
        // Closing chose nothing.
        QVERIFY(!window->current_conversation_id());

        seen = read_dialog(shown);
        // This thread's rollout file is missing; the dialog still opens, showing zero exchanges
        // and a placeholder text.
        window->open_conversation_item(tree()->topLevelItem(0)->child(1), 0);
        QVERIFY(*seen);
        QVERIFY(shown.note.contains(QStringLiteral("共 0 段文字往来")));
        QCOMPARE(shown.text, QStringLiteral("这个对话暂时没有可显示的文字记录。"));

        // A double click on a project row opens and closes it.
        window->open_conversation_item(project, 0);
        QVERIFY(project->isExpanded());
    }

    // The columns here cover the catalog but not rollout_path. The tree lists the thread, reading
    // its history fails with a WARN row, and the dialog opens with zero exchanges.
    void historyThatCannotBeReadOpensAnEmptyConversation() {
        // Codex's table as the catalog needs it, but without the rollout column.
        SqliteDb db(profile->codex_home() / "state_5.sqlite");
        db.exec(
            "CREATE TABLE threads (id TEXT, cwd TEXT, title TEXT, preview TEXT, created_at "
            "INTEGER, updated_at INTEGER, archived INTEGER, model TEXT, has_user_event "
            "INTEGER)");
        db.exec("INSERT INTO threads VALUES ('t', '" + (code / "app").string() +
                "', '题', '', 1, 2, 0, NULL, 1)");
        open_in_app();
        QCOMPARE(tree()->topLevelItemCount(), 1);
        QString note;
        auto seen = test::when_modal<app::ConversationDialog>([&](app::ConversationDialog& d) {
            note = d.note()->text();
            d.close_button()->click();
        });
        window->open_conversation_item(tree()->topLevelItem(0)->child(0), 0);
        QVERIFY(*seen);
        QVERIFY(note.contains(QStringLiteral("共 0 段文字往来")));
        QVERIFY(logged("WARN", "读取对话记录失败："));
    }

    // Input index 0 is the user message and index 1 the assistant's, yet the assistant section
    // comes first, so the order is newest first. The text is escaped: & becomes &amp;, < and >
    // become &lt; and &gt;, " becomes &quot;, ' becomes &#x27;, and a newline becomes <br>. An
    // empty list gives NO_MESSAGES_HTML.
    void conversationHtmlIsTheSectionsNewestFirst() {
        const std::vector<MessageRecord> messages{{0, "user", "1 & 2\n<3>", ""},
                                                  {1, "assistant", "\"它's\"", ""}};
        QCOMPARE(app::conversation_html(messages),
                 std::string("<section class=\"codexMessage\"><b>Codex</b><div>&quot;它&#x27;s"
                             "&quot;</div></section><section class=\"userMessage\"><b>我</b>"
                             "<div>1 &amp; 2<br>&lt;3&gt;</div></section>"));
        QCOMPARE(app::conversation_html({}), std::string(app::NO_MESSAGES_HTML));
    }

    // For a record whose folder exists, _activate_conversation does several things. It saves the
    // folder as the workspace and fills the field. It stores the thread id for the next task. It
    // shows the hint with 42 of the 50 title characters, moves focus to the prompt, and logs an
    // INFO row.
    void continuingMakesItTheNextTasksConversation() {
        const fs::path shop = code / "shop";
        fs::create_directories(shop);
        open_in_app();
        const ConversationRecord chosen = record(shop);

        window->_activate_conversation(chosen);
        QCOMPARE(saved_workspace(), shop.string());
        QCOMPARE(window->task_card()->workspace_edit()->text(),
                 QString::fromStdString(shop.string()));
        QCOMPARE(window->current_conversation_id(), std::optional(chosen.thread_id));
        QCOMPARE(window->task_card()->resume_hint()->text(),
                 QStringLiteral("继续对话：") + QString(42, 'T'));
        QVERIFY(!window->task_card()->resume_hint()->isHidden());
        QCOMPARE(window->focusWidget(), window->task_card()->prompt_edit());
        QVERIFY(logged("INFO", "已选择继续 Codex 原生 对话"));

        // Changing the workspace afterwards clears the chosen conversation and hides the hint.
        window->set_workspace(QString::fromStdString((code / "app").string()));
        QVERIFY(!window->current_conversation_id());
        QVERIFY(window->task_card()->resume_hint()->isHidden());
    }

    // The record's folder was never created. The dialog's continue button is disabled, and
    // activating the record anyway shows one box while leaving the workspace and conversation
    // unchanged.
    void conversationWhoseFolderIsGoneCanOnlyBeRead() {
        open_in_app();
        const ConversationRecord gone = record(code / "gone");
        bool can_continue = true;
        auto seen = test::when_modal<app::ConversationDialog>([&](app::ConversationDialog& d) {
            can_continue = d.continue_button()->isEnabled();
            d.close_button()->click();
        });
        app::ConversationDialog dialog(gone, {}, {}, window.get());
        dialog.exec();
        QVERIFY(*seen);
        QVERIFY(!can_continue);

        window->_activate_conversation(gone);
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, QStringLiteral("项目目录已失效"));
        QCOMPARE(boxes->boxes()[0].text,
                 QStringLiteral("这个项目文件夹已经移动或删除，目前只能查看对话。"));
        QCOMPARE(saved_workspace(), (code / "app").string());
        QVERIFY(!window->current_conversation_id());
    }

    void conversationOfTheOtherRuntimeSwitchesItFirst_data() {
        QTest::addColumn<bool>("plus_installed");
        QTest::newRow("Codex++ installed") << true;
        QTest::newRow("Codex++ missing") << false;
    }

    void conversationOfTheOtherRuntimeSwitchesItFirst() {
        QFETCH(bool, plus_installed);
        if (plus_installed) {
            const fs::path plus = profile->home() / "Codex++" / "codex-plus-plus.exe";
            test::install_stand_in(plus);
            plus_path = std::make_unique<test::ScopedEnv>("CODEX_PLUS_PATH", plus.string());
        }
        const fs::path shop = code / "shop";
        fs::create_directories(shop);
        open_in_app();
        // Leaves one desktop task in the service when the runtime is switched.
        window->service().submit("desktop", "你好", shop.string());

        window->_activate_conversation(record(shop, "codex_plus"));
        const std::string expected = plus_installed ? "codex_plus" : "codex";
        QCOMPARE(profile->read_config().value("codex_runtime", "codex"), expected);
        QCOMPARE(window->service().runtime(), expected);
        QCOMPARE(window->runtime_strip()->runtime_selector()->currentData().toString(),
                 QString::fromStdString(expected));
        if (plus_installed) {
            // The switch came first, so the chosen conversation survived it.
            QCOMPARE(window->current_conversation_id(), std::optional(record(shop).thread_id));
            QCOMPARE(saved_workspace(), shop.string());
            QVERIFY(logged("INFO", "已选择继续 Codex++ 对话"));
        } else {
            QCOMPARE(boxes->boxes().size(), std::size_t(1));
            QCOMPARE(boxes->boxes()[0].title, QStringLiteral("未找到 Codex++"));
            QVERIFY(!window->current_conversation_id());
            QCOMPARE(saved_workspace(), (code / "app").string());
        }
    }

    // Three refusals: a reserved device name, a path separator, and a name that, once trimmed,
    // equals the existing app folder.
    void newProjectRefusesUnusableNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("message");
        QTest::newRow("reserved") << "CON"
                                  << "项目名称里不能有特殊符号，也不能使用 Windows 系统保留名称";
        QTest::newRow("separator") << "a/b"
                                   << "项目名称里不能有特殊符号，也不能使用 Windows 系统保留名称";
        QTest::newRow("existing project") << " app "
                                          << "已经有同名项目，请换一个名称";
    }

    // A refused create keeps the dialog open with the typed name and prompt intact and shows one
    // box. It starts no task and leaves both the workspace and the allowed list as they were.
    void newProjectRefusesUnusableNames() {
        QFETCH(QString, name);
        QFETCH(QString, message);
        open_in_app();
        const auto allowed_before = profile->read_config()["allowed_workspaces"];
        bool still_open = false;
        QString name_after, prompt_after;
        auto seen = test::when_modal<app::NewProjectDialog>([&](app::NewProjectDialog& d) {
            d.name_edit()->setText(name);
            d.prompt_edit()->setPlainText(QStringLiteral("先做点什么"));
            QTest::mouseClick(d.create_button(), Qt::LeftButton);
            still_open = d.isVisible();
            name_after = d.name_edit()->text();
            prompt_after = d.prompt_edit()->toPlainText();
            d.cancel_button()->click();
        });
        QTest::mouseClick(window->projects_card()->new_project_button(), Qt::LeftButton);
        QVERIFY(*seen);
        QVERIFY(still_open);
        QCOMPARE(name_after, name);
        QCOMPARE(prompt_after, QStringLiteral("先做点什么"));
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, QStringLiteral("无法创建项目"));
        QCOMPARE(boxes->boxes()[0].text, message);
        QVERIFY(window->service().list_tasks().empty());
        QCOMPARE(saved_workspace(), (code / "app").string());
        QVERIFY(profile->read_config()["allowed_workspaces"] == allowed_before);
    }

    // A typed prompt is trimmed; a prompt of only spaces is replaced by a fixed default first-task
    // prompt.
    void newProjectStartsItsFirstTaskInTheNewFolder_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("prompt");
        // The high-risk wording check of the task card does not apply to the first task.
        QTest::newRow("typed prompt") << "  格式化旧代码  "
                                      << "格式化旧代码";
        QTest::newRow("empty prompt")
            << " "
            << "请先建立这个项目的基础结构，并用大白话告诉我下一步需要提供什么。";
    }

    // " demo " is trimmed to demo, and code/demo is created and saved as the workspace. The folder
    // is appended to the end of allowed_workspaces, the earlier chosen conversation is cleared,
    // and one desktop task is submitted in the new folder.
    void newProjectStartsItsFirstTaskInTheNewFolder() {
        QFETCH(QString, typed);
        QFETCH(QString, prompt);
        open_in_app();
        // Set beforehand so the test can show that creating a project clears it.
        window->set_current_conversation_id("chosen-before");
        bool accepted = false;
        QString title;
        auto seen = test::when_modal<app::NewProjectDialog>([&](app::NewProjectDialog& d) {
            title = d.windowTitle();
            d.name_edit()->setText(QStringLiteral(" demo "));
            d.prompt_edit()->setPlainText(typed);
            connect(&d, &QDialog::accepted, [&] { accepted = true; });
            QTest::mouseClick(d.create_button(), Qt::LeftButton);
        });
        window->open_new_project();
        QVERIFY(*seen);
        QCOMPARE(title, QStringLiteral("新建项目"));
        QVERIFY(accepted);
        QVERIFY(boxes->boxes().empty());

        const fs::path demo = code / "demo";
        QVERIFY(fs::is_directory(demo));
        QCOMPARE(saved_workspace(), demo.string());
        QCOMPARE(profile->read_config()["allowed_workspaces"].back().get<std::string>(),
                 demo.string());
        QVERIFY(!window->current_conversation_id());
        const auto tasks = window->service().list_tasks();
        QCOMPARE(tasks.size(), std::size_t(1));
        QCOMPARE(tasks[0].channel, std::string("desktop"));
        QCOMPARE(QString::fromStdString(tasks[0].prompt), prompt);
        QCOMPARE(tasks[0].workspace, demo.string());
    }
};

}  // namespace qm

QM_UI_TEST_MAIN(qm::ProjectsTest)
#include "projects.moc"
