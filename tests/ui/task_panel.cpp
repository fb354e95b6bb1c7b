// The task card and the recent-task list, driven through the window's own widgets. No Codex
// is on PATH here, so every task that reaches the service ends "失败" with "未找到 Codex CLI".

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>

#include <algorithm>
#include <functional>

#include "core/codex_service.h"
#include "platform/paths.h"
#include "support/ui_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using app::ROW_SEPARATOR;

// Rows join their fields with the window's own ROW_SEPARATOR, so the expected texts here change
// with it.
const QString SEP = QString::fromUtf8(ROW_SEPARATOR);
// The middle field of every row this file expects. No test here expects any other value.
const QString NATIVE = QStringLiteral("Codex 原生");

// Expected text of a failed task's row: status, NATIVE and the shown part of the prompt, joined by
// SEP. For example, failed_row("修复测试") is "失败", SEP, NATIVE, SEP, "修复测试". With no Codex on PATH,
// every task that reaches the service ends this way.
QString failed_row(const QString& prompt_part) {
    return QStringLiteral("失败") + SEP + NATIVE + SEP + prompt_part;
}

// canonical requires the path to exist, so callers create the folder first. It removes ".." and
// follows links, which is the form a checked workspace is expected to take.
std::string resolved(const fs::path& path) {
    return fs::canonical(path).string();
}

// Calls `seen` at every paint of the list's rows.
class PaintRecorder : public QObject {
  public:
    // The filter goes on the viewport rather than the list, because a list widget paints its rows
    // on its viewport.
    PaintRecorder(QListWidget* list, std::function<void()> seen)
        : viewport_(list->viewport()), seen_(std::move(seen)) {
        viewport_->installEventFilter(this);
    }
    // The recorder is a local of one test, while the list lives until cleanup. Removing the filter
    // here keeps the viewport from calling into a recorder that is gone.
    ~PaintRecorder() override { viewport_->removeEventFilter(this); }
    // Copies are ruled out because the installed filter is tied to this one object.
    PaintRecorder(const PaintRecorder&) = delete;
    PaintRecorder& operator=(const PaintRecorder&) = delete;

  protected:
    // The recorder only observes. seen_ runs before the paint is handled, so it reads the row text
    // that paint is about to draw. The event then goes on unchanged and the list still paints.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == viewport_ && event->type() == QEvent::Paint) {
            seen_();
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    // Not owned: the list's viewport, which must outlive the recorder.
    QWidget* viewport_;
    std::function<void()> seen_;
};

}  // namespace

// Each private slot is one test. WindowTest gives every slot a fresh profile and recorded message
// boxes, and open_window() puts the window on screen.
class TaskPanelTest : public test::WindowTest {
    Q_OBJECT

    void run(const QString& prompt) {
        // Goes through the card as a user would, so the window's own checks (blank prompt,
        // allow-list, safe mode) decide whether a task is submitted.
        window->task_card()->prompt_edit()->setPlainText(prompt);
        QTest::mouseClick(window->task_card()->run_button(), Qt::LeftButton);
    }

    // A task still queued or running could change the list again. Once all are final, the rows
    // checked afterwards no longer move.
    bool every_task_final() const {
        const auto tasks = window->service().list_tasks();
        return std::all_of(tasks.begin(), tasks.end(),
                           [](const Task& t) { return is_final_status(t.status); });
    }

    // Waits until the worker is idle and the list shows its last word.
    void settle(const QString& top_row) {
        // Both conditions are needed: the tasks can all be final before the list is redrawn, and
        // the row alone says nothing about other tasks. On timeout, the failure message is the top
        // row as it then stands.
        QVERIFY2(test::wait_until(
                     [&] { return every_task_final() && test::row_text(*window, 0) == top_row; }),
                 qPrintable(test::row_text(*window, 0)));
    }

    // Picks `folder` in the folder chooser the way a user does: open, go there, accept.
    void choose(const fs::path& folder) {
        // choose_workspace returns while the chooser is still open (see the non-blocking test
        // below), so the dialog can be filled in here.
        window->choose_workspace();
        QFileDialog* dialog = window->workspace_dialog();
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        // Type the folder into the name field and press "Choose".
        auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->setText(QString::fromStdString(folder.string()));
        // QFileDialog's accept is not public, so it is reached through QDialog. Because it is
        // virtual, the file dialog's own accept still runs and takes the typed folder.
        static_cast<QDialog*>(dialog)->accept();
        // The window forgets the dialog once it is done, so the next choose() opens a fresh one.
        QVERIFY(window->workspace_dialog() == nullptr);
    }

  private slots:
    void emptyListShowsOnlyThePlaceholderAndIgnoresDoubleClicks() {
        open_window();
        QListWidget* list = window->recent_tasks()->list();
        // Even with no tasks the list holds one row: the placeholder.
        QCOMPARE(list->count(), 1);
        QCOMPARE(test::row_text(*window, 0), QStringLiteral("还没有任务，先安排一项工作。"));
        // The placeholder carries no Task under UserRole, which tells a double-click on it apart
        // from one on a task.
        QVERIFY(!list->item(0)->data(Qt::UserRole).isValid());

        // Connected after the card's own handler, so it runs once that one has.
        int handled = 0;
        connect(list, &QListWidget::itemDoubleClicked, this, [&] { ++handled; });
        test::double_click_row(*window, 0);
        // A count of 1 proves the double-click reached the list's signal, so the empty box list
        // below means the card's handler ran and chose to show nothing.
        QCOMPARE(handled, 1);
        QVERIFY(boxes->boxes().empty());
        QVERIFY(window->service().list_tasks().empty());
    }

    void doubleClickOnATaskShowsItsResult() {
        open_window();
        run(QStringLiteral("修复测试"));
        settle(failed_row(QStringLiteral("修复测试")));

        test::double_click_row(*window, 0);
        // One result box: the status goes in the title and the task's output in the text.
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        const test::RecordedBox& box = boxes->boxes()[0];
        QCOMPARE(box.icon, int(QMessageBox::Information));
        QCOMPARE(box.title, QStringLiteral("任务结果 · 失败"));
        QCOMPARE(box.text, QStringLiteral("未找到 Codex CLI"));
        // Plain text, so output that looks like markup is shown literally.
        QCOMPARE(box.text_format, int(Qt::PlainText));
    }

    void listShowsTheTwentyNewestTasksNewestFirst() {
        open_window();
        // Submitting straight to the service skips the card's checks. The folder used is the one
        // the card starts with.
        const std::string folder = window->task_card()->workspace_edit()->text().toStdString();
        for (int i = 0; i < 25; ++i) {
            window->service().submit("desktop", "任务 " + std::to_string(i), folder);
        }
        // Task 24 is submitted last, so it is the top row once the list is up to date.
        settle(failed_row(QStringLiteral("任务 24")));

        const auto rows = test::row_texts(*window);
        // Of 25 tasks only the newest twenty are listed: row 0 shows task 24 and row 19 shows task
        // 5.
        QCOMPARE(rows.size(), std::size_t(20));
        const auto tasks = window->service().list_tasks();
        for (int row = 0; row < 20; ++row) {
            QCOMPARE(rows[row], failed_row(QStringLiteral("任务 %1").arg(24 - row)));
            const Task attached =
                window->recent_tasks()->list()->item(row)->data(Qt::UserRole).value<Task>();
            // Each row's attached Task matches list_tasks() at the same index, so that list is
            // also newest first.
            QCOMPARE(attached.id, tasks[row].id);
        }
    }

    void rowShowsTheFirst58CharactersOfThePrompt_data() {
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QString>("shown");
        const QString latin = QStringLiteral("abcdefghij").repeated(10);
        // 100 letters: the row shows the first 58.
        QTest::newRow("100 Latin letters") << latin << latin.left(58);
        // The phrase is 9 characters; 12 repeats make 108, cut to 100.
        const QString chinese = QStringLiteral("修复登录页面的测试").repeated(12).left(100);
        QTest::newRow("100 Chinese characters") << chinese << chinese.left(58);
        // A character outside the BMP is one character, though Qt stores it as two units.
        const QString astral = QString(57, QChar('x')) + QStringLiteral("😀") + latin;
        QTest::newRow("58th character outside the BMP")
            << astral << QString(57, QChar('x')) + QStringLiteral("😀");
        // At exactly 58 characters nothing is cut.
        QTest::newRow("exactly 58") << latin.left(58) << latin.left(58);
        QTest::newRow("short") << QStringLiteral("修复测试") << QStringLiteral("修复测试");
    }

    void rowShowsTheFirst58CharactersOfThePrompt() {
        QFETCH(QString, prompt);
        QFETCH(QString, shown);
        open_window();
        run(prompt);
        settle(failed_row(shown));
        // Only the row is shortened; the task keeps the whole prompt.
        QCOMPARE(window->service().list_tasks().at(0).prompt, prompt.toStdString());
    }

    void blankRequestDoesNothing_data() {
        QTest::addColumn<QString>("prompt");
        QTest::newRow("empty") << QString();
        QTest::newRow("blanks") << QStringLiteral("   ");
        // Every character here is whitespace, including U+3000, so trimming leaves nothing to run.
        QTest::newRow("line breaks, tab, ideographic space") << QStringLiteral("\n\t\u3000 \n");
    }

    void blankRequestDoesNothing() {
        QFETCH(QString, prompt);
        open_window();
        run(prompt);
        QVERIFY(boxes->boxes().empty());
        // The field is not cleared either; it keeps the blank text as typed.
        QCOMPARE(window->task_card()->prompt_edit()->toPlainText(), prompt);
        // A real request afterwards is the only task: the blank one, run before it, left none.
        run(QStringLiteral("修复测试"));
        settle(failed_row(QStringLiteral("修复测试")));
        // One task and one row: the blank attempt added neither.
        QCOMPARE(window->service().list_tasks().size(), std::size_t(1));
        QCOMPARE(test::row_texts(*window).size(), std::size_t(1));
        QVERIFY(boxes->boxes().empty());
    }

    void folderOffTheAllowListIsRefused_data() {
        QTest::addColumn<QString>("workspace");
        QTest::addColumn<QStringList>("allowed");
        QTest::newRow("unrelated folder") << "project" << QStringList{"other"};
        // "Workshop" starts with the letters of "Work" but is not inside that folder, and it is
        // refused.
        QTest::newRow("same name prefix is no parent") << "Workshop" << QStringList{"Work"};
        // An empty allow-list admits no folder at all.
        QTest::newRow("empty allow-list") << "project" << QStringList{};
    }

    void folderOffTheAllowListIsRefused() {
        QFETCH(QString, workspace);
        QFETCH(QStringList, allowed);
        nlohmann::json list = nlohmann::json::array();
        for (const QString& entry : allowed) {
            // Entries are made absolute under the profile's home, the same way the workspace path
            // is built.
            list.push_back((profile->home() / entry.toStdString()).string());
        }
        profile->write_config({{"workspace", (profile->home() / workspace.toStdString()).string()},
                               {"allowed_workspaces", list}});
        open_window();
        run(QStringLiteral("修复测试"));

        // The refusal happens before submission: one warning, no task, and the prompt left in
        // place for another try.
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].icon, int(QMessageBox::Warning));
        QCOMPARE(boxes->boxes()[0].title, QStringLiteral("安全限制"));
        QCOMPARE(boxes->boxes()[0].text, QStringLiteral("项目目录不在安全白名单中"));
        QVERIFY(window->service().list_tasks().empty());
        QCOMPARE(window->task_card()->prompt_edit()->toPlainText(), QStringLiteral("修复测试"));
    }

    void folderIsRunAsItWasChecked() {
        // "~" and ".." in a hand-edited settings file: the task runs in the folder the
        // allow-list admitted, not in a literal "~" below Codex's working folder.
        fs::create_directories(profile->home() / "work/app");
        // work/tmp is never created, so the ".." must be dropped without visiting tmp. The
        // expected folder is home/work/app, which lies inside the allowed ~/work.
        profile->write_config({{"workspace", "~/work/tmp/../app"},
                               {"allowed_workspaces", nlohmann::json::array({"~/work"})}});
        open_window();
        run(QStringLiteral("修复测试"));
        QVERIFY(boxes->boxes().empty());
        const auto tasks = window->service().list_tasks();
        QCOMPARE(tasks.size(), std::size_t(1));
        // Compared with the canonical form, so a home reached through a link still matches.
        QCOMPARE(tasks[0].workspace, resolved(profile->home() / "work/app"));
        QCOMPARE(tasks[0].channel, std::string("desktop"));
        // A submitted request empties the prompt field.
        QVERIFY(window->task_card()->prompt_edit()->toPlainText().isEmpty());
    }

    void highRiskWordingIsBlockedOnlyInSafeMode_data() {
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<bool>("safe_mode");
        QTest::addColumn<QString>("reason");  // empty: the task is submitted
        QTest::newRow("format, safe mode on")
            << QStringLiteral("请帮我格式化代码") << true
            << QStringLiteral("检测到高风险操作“格式化”，请在桌面端人工执行");
        // Capitals and the longer --force-with-lease flag are still caught by the "git push
        // --force" rule.
        QTest::newRow("forced push in capitals")
            << QStringLiteral("GIT PUSH --FORCE-WITH-LEASE origin main") << true
            << QStringLiteral("检测到高风险操作“git push --force”，请在桌面端人工执行");
        QTest::newRow("format, safe mode off")
            << QStringLiteral("请帮我格式化代码") << false << QString();
        QTest::newRow("harmless") << QStringLiteral("修复测试") << true << QString();
    }

    void highRiskWordingIsBlockedOnlyInSafeMode() {
        QFETCH(QString, prompt);
        QFETCH(bool, safe_mode);
        QFETCH(QString, reason);
        open_window();
        // Safe mode starts on, so the rows with false show the effect of switching it off.
        QVERIFY(window->safe_mode_enabled());  // on at every start
        window->set_safe_mode_enabled(safe_mode);
        run(prompt);

        if (reason.isEmpty()) {
            QVERIFY(boxes->boxes().empty());
            QCOMPARE(window->service().list_tasks().size(), std::size_t(1));
            QVERIFY(window->task_card()->prompt_edit()->toPlainText().isEmpty());
        } else {
            QCOMPARE(boxes->boxes().size(), std::size_t(1));
            QCOMPARE(boxes->boxes()[0].icon, int(QMessageBox::Warning));
            QCOMPARE(boxes->boxes()[0].title, QStringLiteral("已拦截"));
            QCOMPARE(boxes->boxes()[0].text, reason);
            QVERIFY(window->service().list_tasks().empty());
            QCOMPARE(window->task_card()->prompt_edit()->toPlainText(), prompt);
        }
    }

    void folderChooserIsANonBlockingFolderDialog_data() {
        QTest::addColumn<bool>("workspace_exists");
        QTest::newRow("starts in the current folder") << true;
        QTest::newRow("starts in Documents when the folder is gone") << false;
    }

    void folderChooserIsANonBlockingFolderDialog() {
        QFETCH(bool, workspace_exists);
        const fs::path current = profile->home() / "current";
        if (workspace_exists) {
            fs::create_directories(current);
        }
        // Documents must exist to serve as the start folder when the workspace is gone.
        fs::create_directories(platform::documents_dir());
        // In the second data row, current is never created.
        profile->write_config({{"workspace", current.string()}});
        open_window();

        window->choose_workspace();  // returns while the dialog is open
        QFileDialog* dialog = window->workspace_dialog();
        QVERIFY(dialog);
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("选择 Codex 项目目录"));
        QCOMPARE(dialog->fileMode(), QFileDialog::Directory);
#ifdef __linux__
        // The desktop's own chooser where the platform offers one; the offscreen platform has
        // none, so this is Qt's, with its widgets.
        QVERIFY(!dialog->testOption(QFileDialog::DontUseNativeDialog));
        // The dialog box buttons show these are Qt's own widgets, not a native chooser.
        QVERIFY(dialog->findChild<QDialogButtonBox*>() != nullptr);
#else
        QVERIFY(dialog->testOption(QFileDialog::DontUseNativeDialog));
#endif
        QVERIFY(dialog->testOption(QFileDialog::ShowDirsOnly));
        QVERIFY(dialog->testOption(QFileDialog::DontResolveSymlinks));
        // Window-modal blocks only the main window, which is why choose_workspace can return while
        // the chooser is open.
        QCOMPARE(dialog->windowModality(), Qt::WindowModal);
        const fs::path start = workspace_exists ? current : platform::documents_dir();
        // The chooser starts in the workspace when it exists, and in Documents otherwise.
        QCOMPARE(dialog->directory().absolutePath().toStdString(), start.string());

        window->choose_workspace();  // a second click brings the same dialog forward
        // A second call reuses the open dialog rather than stacking another.
        QCOMPARE(window->workspace_dialog(), dialog);

        dialog->reject();
        QVERIFY(window->workspace_dialog() == nullptr);
        // Cancelling leaves the field as it was configured.
        QCOMPARE(window->task_card()->workspace_edit()->text().toStdString(), current.string());
    }

    void choosingTheSameFolderTwiceAddsItOnceAndSavesEachTime() {
        const fs::path folder = profile->home() / "项目 A";
        fs::create_directories(folder);
        open_window();

        choose(folder);
        QCOMPARE(window->task_card()->workspace_edit()->text().toStdString(), folder.string());
        nlohmann::json saved = profile->read_config();
        QCOMPARE(saved["workspace"].get<std::string>(), folder.string());
        QCOMPARE(int(std::count(saved["allowed_workspaces"].begin(),
                                saved["allowed_workspaces"].end(), folder.string())),
                 1);

        // Spoil the file: only a second save can bring the record back.
        test::write_text(profile->config_path(), "{}");
        choose(folder);
        saved = profile->read_config();
        QCOMPARE(saved["workspace"].get<std::string>(), folder.string());
        const auto& allowed = saved["allowed_workspaces"];
        QCOMPARE(int(std::count(allowed.begin(), allowed.end(), folder.string())), 1);
        // The rewritten file comes from the window's own settings: Documents, held from start,
        // then the folder, which the repeated choice did not add twice.
        QCOMPARE(allowed.size(), std::size_t(2));  // Documents, then the chosen folder
        QCOMPARE(allowed.back().get<std::string>(), folder.string());
    }

    void choosingAFolderResolvesLinksAndForgetsTheConversation() {
        const fs::path target = profile->home() / "real project";
        fs::create_directories(target);
        const fs::path link = profile->home() / "shortcut";
        fs::create_directory_symlink(target, link);
        open_window();
        // A resumed conversation and its hint, which choosing a new folder must drop.
        window->set_current_conversation_id("0199a000-0000-7000-8000-000000000001");
        window->task_card()->resume_hint()->setText(QStringLiteral("继续对话：旧任务"));
        window->task_card()->resume_hint()->show();

        choose(link);
        // The field shows the link's target, not the link.
        QCOMPARE(window->task_card()->workspace_edit()->text().toStdString(), target.string());
        QVERIFY(!window->current_conversation_id().has_value());
        QVERIFY(window->task_card()->resume_hint()->isHidden());
        {
            // The settings are read while their lock is held, for the length of this block.
            auto lock = window->settings().lock();
            QCOMPARE(window->settings().workspace, target.string());
            QCOMPARE(window->settings().allowed_workspaces.back(), target.string());
        }

        run(QStringLiteral("看看这个项目"));
        QVERIFY(boxes->boxes().empty());
        QCOMPARE(window->service().list_tasks().at(0).workspace, target.string());
    }

    void failedSaveIsReportedAndTheFieldKeepsTheFolder() {
        const fs::path folder = profile->home() / "项目 B";
        fs::create_directories(folder);
        open_window();
        // A folder where the settings file should be makes every save fail.
        fs::remove(profile->config_path());
        fs::create_directories(profile->config_path() / "blocked");

        choose(folder);
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, QStringLiteral("无法保存设置"));
        // Only the presence of the text is checked, not its wording.
        QVERIFY(!boxes->boxes()[0].text.isEmpty());
        // The field still shows the chosen folder even though saving failed.
        QCOMPARE(window->task_card()->workspace_edit()->text().toStdString(), folder.string());
    }

    // The queued row is on screen before the click returns: the worker's changes of the same
    // task, delivered later, must not overtake its first frame.
    void queuedRowIsDrawnBeforeTheClickReturns() {
        open_window();
        // Below the projects card the list may start out of sight; bring it in as a user would.
        if (auto* scroll = window->findChild<QScrollArea*>()) {
            // Rows that are off screen are not painted, so the recorder would see nothing.
            scroll->ensureWidgetVisible(window->recent_tasks()->list());
        }
        QStringList painted;
        PaintRecorder recorder(window->recent_tasks()->list(),
                               [&] { painted << test::row_text(*window, 0); });
        run(QStringLiteral("检查项目"));
        const QString queued =
            QStringLiteral("等待中") + SEP + NATIVE + SEP + QStringLiteral("检查项目");
        // On failure, every recorded text is printed, joined by '|'.
        QVERIFY2(painted.contains(queued), qPrintable(painted.join(QLatin1Char('|'))));
        // Waiting here keeps the worker from running past the test into cleanup.
        settle(failed_row(QStringLiteral("检查项目")));
    }

    void stopWithNothingRunningDoesNothing() {
        open_window();
        // If the runtime audit rows are the same after the click, the stop wrote nothing.
        const auto before = test::audit_messages(profile->audit_path(), "runtime");
        QTest::mouseClick(window->recent_tasks()->stop_button(), Qt::LeftButton);
        QCOMPARE(test::audit_messages(profile->audit_path(), "runtime"), before);
        QVERIFY(boxes->boxes().empty());
    }

    void resultBoxIsCutAt8000Characters_data() {
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("shown");
        QTest::newRow("longer") << 9000 << 8000;
        QTest::newRow("exactly 8000") << 8000 << 8000;
        QTest::newRow("shorter") << 100 << 100;
    }

    void resultBoxIsCutAt8000Characters() {
        QFETCH(int, length);
        QFETCH(int, shown);
        open_window();
        // A record the service does not hold: the row's own copy is what is shown.
        Task task;
        task.id = "feedbeef";
        task.status = STATUS_DONE;
        for (int i = 0; i < length; ++i) {
            // Each "结" is one character, the same one as 0x7ED3 below, so length counts
            // characters.
            task.output += "结";
        }
        auto* item = new QListWidgetItem(QStringLiteral("row"));
        item->setData(Qt::UserRole, QVariant::fromValue(task));
        window->recent_tasks()->list()->addItem(item);
        // Called directly, as a double-click on the row would call it.
        window->show_task_result(item);

        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, QStringLiteral("任务结果 · 已完成"));
        // 9000 characters show 8000; 8000 and 100 show whole. The text is cut at 8000 with nothing
        // appended.
        QCOMPARE(boxes->boxes()[0].text, QString(shown, QChar(0x7ED3)));
    }
};

}  // namespace qm

// Runs every slot inside a base profile, on the offscreen platform unless another was chosen.
QM_UI_TEST_MAIN(qm::TaskPanelTest)
#include "task_panel.moc"
