// Desktop tasks through the real Codex CLI (pinned under tests/peers), which talks to a
// Responses endpoint on 127.0.0.1.

#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTreeWidget>

#include "app/desktop_dialogs_projects.h"

#include "core/audit.h"
#include "core/user_presenter.h"
#include "platform/process.h"
#include "support/fake_responses_server.h"
#include "support/ui_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* API_KEY = "sk-test-window-0123456789";

const QString SEP = QString::fromUtf8(app::ROW_SEPARATOR);

// Builds the exact text of a finished or waiting row: the status, the runtime label and the
// prompt, joined by SEP. For example, row("已完成", "修复测试") gives "已完成" + SEP + "Codex 原生" + SEP +
// "修复测试", which expect_row compares against test::row_text.
QString row(const QString& status, const QString& prompt) {
    return status + SEP + QStringLiteral("Codex 原生") + SEP + prompt;
}

// A running task's row once progress has come: "执行中 · 1:42 · <step>", then as any row.
bool is_running_row(const QString& text, const QString& step, const QString& prompt) {
    // The pattern is static, so it is compiled once. It is anchored at the start and accepts any
    // number of minutes but exactly two second digits, so the ticking clock never breaks the match
    // while the rest of the row stays fixed.
    static const QRegularExpression head(QStringLiteral("^执行中 · \\d+:\\d\\d · "));
    const QRegularExpressionMatch match = head.match(text);
    // Everything after the matched head must equal the step, the runtime label and the prompt,
    // joined as in row(). A row with a valid clock but another step or prompt is rejected.
    return match.hasMatch() && text.mid(match.capturedLength()) ==
                                   step + SEP + QStringLiteral("Codex 原生") + SEP + prompt;
}

}  // namespace

// Each case runs with PATH extended by the pinned peers bin folder, a fake Responses endpoint
// configured into the profile's Codex home, and a workspace folder. These members live for one
// case; set_up makes them and tear_down releases them.
class CodexCliTest : public test::WindowTest {
    Q_OBJECT

    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    // This is the fake endpoint. Its recorded requests are what the cases inspect for the
    // authorization header and the input texts sent by the CLI.
    std::unique_ptr<test::FakeResponsesServer> server;
    // A folder under the profile home whose name holds a space and non-ASCII characters.
    // open_window points the window at it.
    fs::path workspace;

    // This hides the base open_window, so every case that calls it starts with workspace as the
    // task folder. firstTaskOfANewUserRunsInTheDefaultFolder calls WindowTest::open_window
    // directly to keep the window's own default.
    void open_window() {
        WindowTest::open_window();
        window->set_workspace(QString::fromStdString(workspace.string()));
    }

    // Types the prompt and clicks run, the same path a user takes, rather than submitting through
    // the service.
    void run(const QString& prompt) {
        window->task_card()->prompt_edit()->setPlainText(prompt);
        QTest::mouseClick(window->task_card()->run_button(), Qt::LeftButton);
    }

    // Polls until the row text matches exactly or the timeout passes; the default of 90s leaves
    // room for a real CLI run. On failure the message shows the last text read, then ≠, then the
    // expected text.
    void expect_row(int index, const QString& text, std::chrono::milliseconds timeout = 90s) {
        QVERIFY2(test::wait_until([&] { return test::row_text(*window, index) == text; }, timeout),
                 qPrintable(test::row_text(*window, index) + " ≠ " + text));
    }

    // Uses wait_until's default timeout. The failure message shows the row as last read, so a
    // wrong step or prompt is visible.
    void expect_running_row(int index, const QString& step, const QString& prompt) {
        QVERIFY2(test::wait_until(
                     [&] { return is_running_row(test::row_text(*window, index), step, prompt); }),
                 qPrintable(test::row_text(*window, index)));
    }

    void set_up() override {
        // The peers folder goes first on PATH so its codex wins over any other. It must be set
        // before find_executable looks for node.
        const std::string path = test::peers_bin_dir().string() + ":" + profile->original_path();
        env.push_back(std::make_unique<test::ScopedEnv>("PATH", path));
        // The case is skipped, not failed, when node is absent. This happens before any server or
        // folder is made.
        if (!platform::find_executable("node")) {
            QSKIP("Node is not installed, so the real Codex CLI cannot run here");
        }
        // A missing pinned CLI fails the case, unlike a missing node.
        QVERIFY2(fs::exists(test::peers_bin_dir() / "codex"),
                 "the pinned Codex CLI is missing: run `npm ci` in tests/peers");
        // The window's task service takes the key and CODEX_HOME from the process.
        env.push_back(std::make_unique<test::ScopedEnv>("QUENMORAL_CODEX_API_KEY", API_KEY));
        server = std::make_unique<test::FakeResponsesServer>();
        // Writes the Codex configuration into the profile's Codex home, the location the task
        // service reads from the process environment.
        server->write_codex_config(profile->codex_home());
        workspace = profile->home() / "项目 one";
        fs::create_directories(workspace);
    }

    // The window is destroyed before the server, so the server still exists while the window shuts
    // down. The ScopedEnv entries are popped newest first, so PATH ends up restored to what it was
    // before set_up.
    void tear_down() override {
        window.reset();
        server.reset();
        while (!env.empty()) {
            env.pop_back();
        }
    }

  private slots:
    // Follows one desktop task end to end: the finished row, its stored folder, the result box,
    // the audit trail and the authorization header. A second task must then carry the first prompt
    // along.
    void desktopTaskReachesDoneAndLeavesItsAuditRows() {
        test::FakeReply reply;
        reply.text = "已经修好了，测试全部通过。";
        server->set_default_reply(reply);
        open_window();

        run(QStringLiteral("修复测试"));
        expect_row(0, row(QStringLiteral("已完成"), QStringLiteral("修复测试")));
        // This relies on list_tasks putting the newest task first, as row 0 of the list does.
        const Task task = window->service().list_tasks().at(0);
        QCOMPARE(task.workspace, workspace.string());

        test::double_click_row(*window, 0);
        // Opening the row records a box in boxes instead of showing one, so its title and text can
        // be compared.
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, QStringLiteral("任务结果 · 已完成"));
        // The box shows the reply after friendly_result, not the raw reply text.
        QCOMPARE(boxes->boxes()[0].text, QString::fromStdString(friendly_result(reply.text)));

        // Audit messages come newest first: done, running, then waiting, each prefixed by the task
        // id and followed by the prompt.
        const std::vector<std::string> expected{task.id + " 已完成: 修复测试",
                                                task.id + " 执行中: 修复测试",
                                                task.id + " 等待中: 修复测试"};
        QCOMPARE(test::audit_messages(profile->audit_path(), "task"), expected);

        // One task makes exactly one Responses request, and it carries the key set in the
        // environment as a Bearer token.
        const auto requests = server->response_requests();
        QCOMPARE(requests.size(), std::size_t(1));
        QCOMPARE(requests[0].headers.at("authorization"), std::string("Bearer ") + API_KEY);

        // The next desktop task continues the same Codex conversation.
        run(QStringLiteral("再检查一遍"));
        expect_row(0, row(QStringLiteral("已完成"), QStringLiteral("再检查一遍")));
        // Index 1 is the second task's request. Finding the first prompt among its input texts
        // shows that the earlier turn was sent along.
        const auto texts = test::input_texts(server->response_requests().at(1).json());
        const bool carries_first = std::any_of(texts.begin(), texts.end(), [](const auto& t) {
            return t.find("修复测试") != std::string::npos;
        });
        QVERIFY(carries_first);
    }

    // A new Linux account often has no Documents folder, the default project folder: the
    // first start makes it, so the very first task runs there.
    void firstTaskOfANewUserRunsInTheDefaultFolder() {
        // The profile starts with neither a Documents folder nor a config file, the state of a
        // first start.
        const fs::path documents = profile->home() / "Documents";
        QVERIFY(!fs::exists(documents));
        QVERIFY(!fs::exists(profile->config_path()));
        // This is the base open_window, so no workspace is set and the window chooses its default
        // folder.
        WindowTest::open_window();
        QVERIFY(fs::is_directory(documents));
        QCOMPARE(window->task_card()->workspace_edit()->text().toStdString(), documents.string());

        run(QStringLiteral("看看这个文件夹"));
        expect_row(0, row(QStringLiteral("已完成"), QStringLiteral("看看这个文件夹")));
        // The task record keeps the same default folder the field showed.
        QCOMPARE(window->service().list_tasks().at(0).workspace, documents.string());
    }

    // A thread started by another channel can be chosen for the desktop. It stays chosen until the
    // workspace is set again.
    void chosenConversationIsWhatTheNextDesktopTaskContinues() {
        open_window();
        // A conversation of another source, as the projects card would offer it.
        window->service().submit("cloud", "云端的问题", workspace.string());
        expect_row(0, row(QStringLiteral("已完成"), QStringLiteral("云端的问题")));
        // The cloud channel has its own session, and the desktop has none. Any continuation that
        // follows can therefore only come from the chosen id.
        const auto thread = window->service().session("cloud");
        QVERIFY(thread.has_value());
        QVERIFY(!window->service().session("desktop").has_value());

        window->set_current_conversation_id(*thread);
        run(QStringLiteral("接着云端的继续"));
        expect_row(0, row(QStringLiteral("已完成"), QStringLiteral("接着云端的继续")));
        // back() is the request made by the latest task.
        const auto texts = test::input_texts(server->response_requests().back().json());
        const bool resumed = std::any_of(texts.begin(), texts.end(), [](const auto& t) {
            return t.find("云端的问题") != std::string::npos;
        });
        QVERIFY(resumed);
        // It stays chosen for the runs that follow, until the folder changes.
        QCOMPARE(window->current_conversation_id(), thread);
        // Setting the workspace clears the chosen conversation, even when the folder is the same
        // one.
        window->set_workspace(QString::fromStdString(workspace.string()));
        QVERIFY(!window->current_conversation_id().has_value());
    }

    void continuingFromTheProjectsCardResumesThatThreadInItsFolder() {
        test::FakeReply reply;
        reply.text = "收到，已经记下。";
        server->set_default_reply(reply);
        open_window();
        // A conversation of another source, recorded by the real CLI in its catalog.
        window->service().submit("cloud", "云端的问题", workspace.string());
        expect_row(0, row(QStringLiteral("已完成"), QStringLiteral("云端的问题")));
        const auto thread = window->service().session("cloud");
        QVERIFY(thread.has_value());
        // Moving to another folder first shows that continuing from the card brings the task back
        // to the conversation's own folder.
        const fs::path other = profile->home() / "other";
        fs::create_directories(other);
        window->set_workspace(QString::fromStdString(other.string()));

        // The finished task refreshed the card.
        QTreeWidget* tree = window->projects_card()->tree();
        QCOMPARE(tree->topLevelItemCount(), 1);
        // The project row names the folder and the count of its conversations, with two spaces on
        // each side of the dot.
        QCOMPARE(tree->topLevelItem(0)->text(0), QStringLiteral("项目 one  ·  1 个对话"));
        QTreeWidgetItem* conversation = tree->topLevelItem(0)->child(0);
        QCOMPARE(app::row_conversation(conversation)->thread_id, *thread);

        // when_modal runs the lambda once the dialog appears modally, and seen reports whether it
        // ran. It is set up before open_conversation_item opens the dialog.
        auto seen = test::when_modal<app::ConversationDialog>([](app::ConversationDialog& d) {
            const QString text = d.browser()->toPlainText();
            QVERIFY2(text.contains(QStringLiteral("云端的问题")) &&
                         text.contains(QStringLiteral("收到，已经记下。")),
                     qPrintable(text));
            d.continue_button()->click();
        });
        // Column 0 is the clicked column.
        window->open_conversation_item(conversation, 0);
        QVERIFY(*seen);
        // Continuing sets the chosen thread, switches the workspace back to the thread's folder
        // and shows the resume hint.
        QCOMPARE(window->current_conversation_id(), thread);
        QCOMPARE(window->task_card()->workspace_edit()->text(),
                 QString::fromStdString(workspace.string()));
        QVERIFY(
            window->task_card()->resume_hint()->text().startsWith(QStringLiteral("继续对话：")));

        run(QStringLiteral("接着云端的继续"));
        expect_row(0, row(QStringLiteral("已完成"), QStringLiteral("接着云端的继续")));
        QCOMPARE(window->service().list_tasks().at(0).workspace, workspace.string());
        const auto texts = test::input_texts(server->response_requests().back().json());
        QVERIFY(std::any_of(texts.begin(), texts.end(), [](const auto& t) {
            return t.find("云端的问题") != std::string::npos;
        }));
        // Resumed, not started afresh with the old text: the thread is the same one.
        QCOMPARE(window->service().session("desktop"), thread);
    }

    // A held reply keeps the first task running while a second one waits behind it.
    void resultBoxAndStopButtonWhileATaskRuns() {
        test::FakeReply slow;
        // The 60s delay exceeds the 30s the stop check allows, so only the stop button can end the
        // task in time.
        slow.delay = 60s;
        server->queue_reply(slow);
        open_window();

        run(QStringLiteral("慢任务"));
        // The step "开始处理任务" shows while the request is still unanswered.
        expect_running_row(0, QStringLiteral("开始处理任务"), QStringLiteral("慢任务"));
        // Waits until the request has reached the server, so the stop below interrupts a live
        // call.
        QVERIFY(test::wait_until([&] { return !server->response_requests().empty(); }));
        run(QStringLiteral("排队任务"));
        // The waiting task is the newest, so it takes row 0 and pushes the running one down to row
        // 1.
        expect_row(0, row(QStringLiteral("等待中"), QStringLiteral("排队任务")));
        QVERIFY2(is_running_row(test::row_text(*window, 1), QStringLiteral("开始处理任务"),
                                QStringLiteral("慢任务")),
                 qPrintable(test::row_text(*window, 1)));

        // The running row is opened first, so boxes[0] belongs to it and boxes[1] to the waiting
        // task.
        test::double_click_row(*window, 1);
        test::double_click_row(*window, 0);
        QCOMPARE(boxes->boxes().size(), std::size_t(2));
        QCOMPARE(boxes->boxes()[0].title, QStringLiteral("任务结果 · 执行中"));
        // Its steps so far: Codex has only begun, waiting for the endpoint.
        QCOMPARE(boxes->boxes()[0].text, QStringLiteral("开始处理任务"));
        QCOMPARE(boxes->boxes()[1].title, QStringLiteral("任务结果 · 等待中"));
        QCOMPARE(boxes->boxes()[1].text, QStringLiteral("任务正在等待执行。"));

        QTest::mouseClick(window->recent_tasks()->stop_button(), Qt::LeftButton);
        // 10000 is far above the number of rows this case writes, so the search sees all of them.
        const auto runtime_rows = AuditStore(profile->audit_path()).recent(10000);
        const bool stop_logged =
            std::any_of(runtime_rows.begin(), runtime_rows.end(), [](const AuditEvent& e) {
                return e.category == "runtime" && e.level == "WARN" && e.channel == "desktop" &&
                       e.message == "已请求停止当前任务";
            });
        QVERIFY(stop_logged);
        // The stopped run fails through its normal path; the queued one then runs.
        expect_row(1, row(QStringLiteral("失败"), QStringLiteral("慢任务")), 30s);
        expect_row(0, row(QStringLiteral("已完成"), QStringLiteral("排队任务")));
    }

    void runningRowFollowsTheStepsLiveAndItsBoxListsThem() {
        // The task runs until the checks below are done.
        test::queue_command_run(*server, "ls -a", "项目里有一个文件夹。", true);
        open_window();

        run(QStringLiteral("看看项目"));
        QListWidget* list = test::task_list(*window);
        QVERIFY(test::wait_until([&] { return test::row_text(*window, 0).startsWith("执行中"); }));
        // A rebuilt list has new rows without this mark.
        list->item(0)->setData(Qt::UserRole + 1, QStringLiteral("kept"));
        expect_running_row(0, QStringLiteral("正在运行命令：ls -a"), QStringLiteral("看看项目"));
        // The wait passes only when the text changes. Since the step and prompt are checked to
        // stay the same, the change must be the clock.
        const QString seen = test::row_text(*window, 0);
        // The clock moves on by itself between steps.
        QVERIFY2(test::wait_until([&] { return test::row_text(*window, 0) != seen; }, 10s),
                 qPrintable(seen));
        QVERIFY(is_running_row(test::row_text(*window, 0), QStringLiteral("正在运行命令：ls -a"),
                               QStringLiteral("看看项目")));
        QCOMPARE(list->item(0)->data(Qt::UserRole + 1).toString(), QStringLiteral("kept"));

        test::double_click_row(*window, 0);
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, QStringLiteral("任务结果 · 执行中"));
        // The box lists the steps so far, oldest first, one per line.
        QCOMPARE(boxes->boxes()[0].text, QStringLiteral("开始处理任务\n正在运行命令：ls -a"));

        // Releasing the held reply lets the run finish.
        server->release_held();
        expect_row(0, row(QStringLiteral("已完成"), QStringLiteral("看看项目")));
    }

    void stopButtonEndsATaskOfAnotherSource() {
        test::FakeReply slow;
        slow.delay = 60s;
        server->queue_reply(slow);
        open_window();

        // Submitted the way the cloud connector does; the window's stop button knows no source.
        const Task cloud = window->service().submit("cloud", "云端慢任务", workspace.string());
        expect_running_row(0, QStringLiteral("开始处理任务"), QStringLiteral("云端慢任务"));
        QVERIFY(test::wait_until([&] { return !server->response_requests().empty(); }));

        // The stop is logged under the desktop channel even though the task belongs to cloud.
        QTest::mouseClick(window->recent_tasks()->stop_button(), Qt::LeftButton);
        // Well before the endpoint would answer.
        expect_row(0, row(QStringLiteral("失败"), QStringLiteral("云端慢任务")), 30s);
        QCOMPARE(window->service().get_task(cloud.id)->channel, std::string("cloud"));
        const auto rows = AuditStore(profile->audit_path()).recent(10000);
        QVERIFY(std::any_of(rows.begin(), rows.end(), [](const AuditEvent& e) {
            return e.category == "runtime" && e.level == "WARN" && e.channel == "desktop" &&
                   e.message == "已请求停止当前任务";
        }));
    }
};

}  // namespace qm

// Provides main for the test class. The .moc include supplies the Q_OBJECT code for a class
// declared in a .cpp file.
QM_UI_TEST_MAIN(qm::CodexCliTest)
#include "codex_cli.moc"
