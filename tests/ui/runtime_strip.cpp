// The runtime strip and the Chinese-mode switch, driven through the window's own widgets.
// Stand-ins named like the Codex desktop app and Codex++ run from the test's folder and are
// watched in the real process table; the stand-in Codex CLI gives the service conversations.

#include <pthread.h>

#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <mutex>

#include "core/secret_store.h"
#include "integration/runtime_stand_in.h"
#include "support/ui_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::StandInRecord;

// kPackage is the folder name under root/WindowsApps that desktop_path() uses for the desktop
// program.
constexpr const char* kPackage = "OpenAI.Codex_26.415.1938.0_x64__2p2nqsd0c76g0";
const QString NATIVE = QStringLiteral("Codex 原生");
const QString PLUS = QStringLiteral("Codex++");
// The exact confirmation text that stopping the native runtime shows. The stop tests compare the
// question box against it.
const QString STOP_QUESTION =
    QStringLiteral("这会关闭 Codex 原生窗口和其中正在运行的任务，确定继续吗？");

// One emission of runtime_signal as the emitting thread saw it.
struct Emission {
    // The map the signal carried. The tests read its "ok" and "message" entries.
    QVariantMap result;
    // True when the signal was emitted on the application's main thread.
    bool on_window_thread = false;
    // The emitting thread's name as pthread_getname_np reports it.
    std::string thread_name;
};

}  // namespace

// Each slot gets a fresh window and environment. set_up points the test programs at a record file
// under the profile's home. tear_down runs in a fixed order: it lets any runtime action finish,
// destroys the window, ends every process under root and only then drops the environment
// variables.
class RuntimeStripTest : public test::WindowTest {
    Q_OBJECT

    std::vector<std::unique_ptr<test::ScopedEnv>> env;
    // The canonical form of the profile home has no symlinks or relative parts. Every installed
    // program and the record file live under it.
    fs::path root;
    fs::path record;

    // Guards emissions. The signal handler may run on a worker thread while the test thread reads
    // the list.
    std::mutex emissions_mutex;
    std::vector<Emission> emissions;

    void set_env(const char* name, const std::string& value) {
        env.push_back(std::make_unique<test::ScopedEnv>(name, value));
    }

    void open_window() {
        WindowTest::open_window();
        // Seen on the emitting thread itself, so the test learns which thread that was.
        QObject::connect(
            &window->bridge(), &app::Bridge::runtime_signal, [this](const QVariantMap& result) {
                char name[32] = {};
                // The name buffer is zero-filled, so it stays terminated even if the call fails.
                pthread_getname_np(pthread_self(), name, sizeof name);
                std::lock_guard lock(emissions_mutex);
                emissions.push_back({result, QThread::currentThread() == qApp->thread(), name});
            });
    }

    std::vector<Emission> emitted() {
        // Returns a copy taken under the lock, so callers never read the vector while the handler
        // appends to it.
        std::lock_guard lock(emissions_mutex);
        return emissions;
    }

    fs::path desktop_path() const { return root / "WindowsApps" / kPackage / "app/ChatGPT.exe"; }
    fs::path plus_path() const { return root / "Codex++/codex-plus-plus.exe"; }

    void install_desktop() {
        // Setting CODEX_DESKTOP_PATH points the window at this program.
        test::install_stand_in(desktop_path());
        set_env("CODEX_DESKTOP_PATH", desktop_path().string());
    }
    void install_plus() {
        test::install_stand_in(plus_path());
        set_env("CODEX_PLUS_PATH", plus_path().string());
    }
    // The stand-in Codex CLI on PATH: plain Codex counts as installed and tasks finish.
    void install_cli() {
        // PATH is replaced entirely by this one folder. Only the symlinked codex program is found
        // there, and nothing else from the normal PATH is.
        const fs::path bin = root / "bin";
        fs::create_directories(bin);
        fs::create_symlink(test::fake_program_dir("fake_codex") / "fake_codex", bin / "codex");
        set_env("PATH", bin.string());
    }

    long start_program(const fs::path& program, const std::vector<std::string>& args = {}) {
        // Returns the pid of the started program. The program writes its start to the record file.
        return test::start_stand_in(program, record, args).pid;
    }

    bool alive(long pid) const { return test::live_process(pid).has_value(); }

    // A conversation of plain Codex that the desktop source would continue, made by a real
    // (stand-in) Codex run.
    void make_desktop_session() {
        // The submit goes to the "desktop" source with the "codex" runtime. The wait ends once the
        // service reports a session for that source, which the later tests use to see whether
        // conversations were forgotten.
        window->service().submit("desktop", "你好", root.string(), {}, {}, std::nullopt, "codex");
        QVERIFY(test::wait_until([&] { return desktop_session().has_value(); }));
    }
    std::optional<std::string> desktop_session() const {
        return window->service().session("desktop", "codex");
    }

    // The value is a JSON dump, so a string comes back with its quotes, for example "\"codex\"".
    std::string saved(const char* field) const { return profile->read_config()[field].dump(); }

    app::RuntimeStrip& strip() const { return *window->runtime_strip(); }

    // The box that ends a runtime action, once it has come; nullopt when it never does.
    std::optional<test::RecordedBox> wait_for_result_box() {
        // A runtime action ends with a box titled either "操作完成" (success) or "操作未完成" (failure).
        // Any other box, such as the stop question, is not counted.
        const auto is_result = [](const test::RecordedBox& box) {
            return box.title == QStringLiteral("操作完成") ||
                   box.title == QStringLiteral("操作未完成");
        };
        const bool seen = test::wait_until([&] {
            const auto& all = boxes->boxes();
            return std::any_of(all.begin(), all.end(), is_result);
        });
        if (!seen) {
            return std::nullopt;
        }
        const auto& all = boxes->boxes();
        // Returns the first result box recorded, not the latest one.
        return *std::find_if(all.begin(), all.end(), is_result);
    }

    void click_stop() { QTest::mouseClick(strip().stop_button(), Qt::LeftButton); }
    void click_restart() { QTest::mouseClick(strip().restart_button(), Qt::LeftButton); }

    void set_up() override {
        // QM_STAND_IN_RECORD_ENV names the two variables the programs record.
        // restartRunsOneActionAtATime compares both values. emissions is cleared so signals from
        // an earlier test do not count.
        root = fs::canonical(profile->home());
        record = root / "records.txt";
        set_env("QM_STAND_IN_RECORD", record.string());
        set_env("QM_STAND_IN_RECORD_ENV", "CODEX_HOME,QUENMORAL_CODEX_API_KEY");
        set_env("QM_STAND_IN_LIFETIME_S", "60");
        emissions.clear();
    }

    void tear_down() override {
        // An action still under way ends before the next test starts.
        if (window) {
            // A restart may still be running on its own thread. Waiting here keeps its programs
            // and result out of the next test.
            QVERIFY(test::wait_until([&] { return window->runtime_action().empty(); }));
        }
        window.reset();
        // Every process started from root is ended before the environment is dropped.
        test::end_processes_under(root);
        env.clear();
    }

  private slots:
    void stripShowsItsWidgetsInOrder() {
        open_window();
        // The runtime selector keeps its runtime key as item data, and the key differs from the
        // shown name.
        QComboBox* runtime = strip().runtime_selector();
        QCOMPARE(runtime->objectName(), QStringLiteral("runtimeCombo"));
        QCOMPARE(runtime->count(), 2);
        QCOMPARE(runtime->itemText(0), NATIVE);
        QCOMPARE(runtime->itemData(0).toString(), QStringLiteral("codex"));
        QCOMPARE(runtime->itemText(1), PLUS);
        QCOMPARE(runtime->itemData(1).toString(), QStringLiteral("codex_plus"));

        QComboBox* models = strip().model_selector();
        QCOMPARE(models->objectName(), QStringLiteral("compactCombo"));
        const QStringList names{QStringLiteral("gpt-5.6-terra"), QStringLiteral("gpt-5.6-sol"),
                                QStringLiteral("gpt-5.5-fast"), QStringLiteral("gpt-5.5"),
                                QStringLiteral("gpt-5.4-fast")};
        // The first model item shows "默认模型" (default model) with empty data. The five named models
        // follow, and each has its own name as data.
        QCOMPARE(models->count(), 1 + names.size());
        QCOMPARE(models->itemText(0), QStringLiteral("默认模型"));
        QCOMPARE(models->itemData(0).toString(), QString());
        for (int i = 0; i < names.size(); ++i) {
            QCOMPARE(models->itemText(i + 1), names[i]);
            QCOMPARE(models->itemData(i + 1).toString(), names[i]);
        }

        QCOMPARE(strip().runtime_detail()->objectName(), QStringLiteral("tinyText"));
        QCOMPARE(strip().restart_button()->text(), QStringLiteral("重启"));
        QPushButton* stop = strip().stop_button();
        QCOMPARE(stop->text(), QStringLiteral("■"));
        QCOMPARE(stop->objectName(), QStringLiteral("quietButton"));
        QCOMPARE(stop->toolTip(), QStringLiteral("停止当前 Codex 界面"));

        // Left to right in one card, between the heading and the task card.
        auto* card = qobject_cast<QFrame*>(runtime->parentWidget());
        QVERIFY(card);
        QCOMPARE(card->objectName(), QStringLiteral("card"));
        auto* icon = card->findChild<QLabel*>(QStringLiteral("runtimeIcon"));
        QVERIFY(icon);
        QCOMPARE(icon->text(), QStringLiteral("C"));
        // Each widget's position is mapped into the card's coordinates, so the comparisons hold
        // whatever the card's own offset is.
        const auto x = [&](QWidget* w) { return w->mapTo(card, QPoint(0, 0)).x(); };
        QVERIFY(x(icon) < x(runtime));
        QVERIFY(x(runtime) < x(models));
        QVERIFY(x(models) < x(strip().restart_button()));
        QVERIFY(x(strip().restart_button()) < x(stop));
        // The detail line sits below the row of controls.
        QVERIFY(strip().runtime_detail()->mapTo(card, QPoint(0, 0)).y() >
                runtime->mapTo(card, QPoint(0, 0)).y());
        const auto y = [&](QWidget* w) { return w->mapTo(window.get(), QPoint(0, 0)).y(); };
        // The card lies between the page title and the task card's prompt edit.
        QVERIFY(y(window->page_title()) < y(card));
        QVERIFY(y(card) < y(window->task_card()->prompt_edit()));
    }

    void savedChoicesAreSelectedWithoutRunningTheHandlers_data() {
        QTest::addColumn<QString>("runtime");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("runtime_shown");
        QTest::addColumn<QString>("model_shown");
        // "Codex++" is accepted as another way to store the Codex++ runtime. A saved model not in
        // the list shows the default item, but the service keeps using it.
        QTest::newRow("defaults") << "codex"
                                  << "" << NATIVE << "默认模型";
        QTest::newRow("Codex++ and a listed model") << "codex_plus"
                                                    << "gpt-5.5" << PLUS << "gpt-5.5";
        QTest::newRow("alias of Codex++") << "Codex++"
                                          << "gpt-5.4-fast" << PLUS << "gpt-5.4-fast";
        QTest::newRow("model outside the list") << "codex"
                                                << "gpt-4o-mini" << NATIVE << "默认模型";
    }

    void savedChoicesAreSelectedWithoutRunningTheHandlers() {
        QFETCH(QString, runtime);
        QFETCH(QString, model);
        QFETCH(QString, runtime_shown);
        QFETCH(QString, model_shown);
        install_cli();
        install_plus();
        profile->write_config(
            {{"codex_runtime", runtime.toStdString()}, {"codex_model", model.toStdString()}});
        open_window();
        make_desktop_session();
        const auto session = desktop_session();
        // A conversation to continue is set, so the test can see that no runtime handler cleared
        // it.
        window->set_current_conversation_id("thread-1");

        for (const QString& language : {QStringLiteral("zh-CN"), QStringLiteral("en")}) {
            // The first pass checks the window as opened in Chinese. The second switches to
            // English, which rebuilds the strip.
            if (language != QStringLiteral("zh-CN")) {
                // A rebuild selects again, still without running the handlers.
                window->top_bar()->language_combo()->setCurrentIndex(
                    window->top_bar()->language_combo()->findData(language));
            }
            QCOMPARE(strip().runtime_selector()->currentText(), runtime_shown);
            QCOMPARE(strip().model_selector()->currentText(), model_shown);
            // The saved model stays what tasks use and what the detail names until another
            // item is chosen.
            QCOMPARE(window->service().model(), model.toStdString());
            // The detail shows the model between " · " separators, with "默认模型" standing for an
            // empty model.
            const QString shown_model = model.isEmpty() ? QStringLiteral("默认模型") : model;
            QVERIFY2(strip().runtime_detail()->text().contains(QStringLiteral(" · ") + shown_model +
                                                               QStringLiteral(" · ")),
                     qPrintable(strip().runtime_detail()->text()));
        }
        // A handler run by a build would have saved, forgotten the service's conversations
        // (model) or the one to continue (runtime).
        QCOMPARE(QString::fromStdString(profile->read_config()["codex_model"].get<std::string>()),
                 model);
        QCOMPARE(desktop_session(), session);
        QCOMPARE(window->current_conversation_id(), std::optional<std::string>("thread-1"));
        // No box at all means no handler refused a choice while the saved values were selected.
        QVERIFY(boxes->boxes().empty());
    }

    void detailNamesStateModelAndFolder_data() {
        QTest::addColumn<QString>("workspace");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("expected");
        // The folder does not need to exist. Only its name is shown in the detail.
        const QString project = QString::fromStdString(
            (fs::temp_directory_path() / "Documents" / "商品图片整理工具").string());
        // Without the codex program on PATH the state is "未安装 Codex" (not installed). The detail
        // uses the last part of the path, so a trailing slash is dropped. A file-system root or a
        // drive root is shown as written.
        QTest::newRow("project folder") << project << "gpt-5.5"
                                        << "未安装 Codex · gpt-5.5 · 商品图片整理工具";
        QTest::newRow("trailing slash") << project + "/"
                                        << ""
                                        << "未安装 Codex · 默认模型 · 商品图片整理工具";
        QTest::newRow("file-system root") << "/"
                                          << ""
                                          << "未安装 Codex · 默认模型 · /";
        QTest::newRow("drive root") << "D:/"
                                    << ""
                                    << "未安装 Codex · 默认模型 · D:/";
        QTest::newRow("drive root, back slash") << "D:\\"
                                                << ""
                                                << "未安装 Codex · 默认模型 · D:\\";
        // A model outside the list still appears in the detail, and "/srv/app" is shown as "app".
        QTest::newRow("model outside the list") << "/srv/app"
                                                << "gpt-4o-mini"
                                                << "未安装 Codex · gpt-4o-mini · app";
    }

    void detailNamesStateModelAndFolder() {
        QFETCH(QString, workspace);
        QFETCH(QString, model);
        QFETCH(QString, expected);
        profile->write_config(
            {{"workspace", workspace.toStdString()}, {"codex_model", model.toStdString()}});
        open_window();
        QCOMPARE(strip().runtime_detail()->text(), expected);
    }

    void detailFollowsTheChosenFolder() {
        install_cli();
        open_window();
        const fs::path folder = root / "Projects" / "网店后台";
        fs::create_directories(folder);
        // After installing the codex program and setting the workspace, the state reads
        // "已安装，当前未运行" (installed, not running) and the detail names only the new folder.
        window->set_workspace(QString::fromStdString(folder.string()));
        QCOMPARE(strip().runtime_detail()->text(),
                 QStringLiteral("已安装，当前未运行 · 默认模型 · 网店后台"));
    }

    void badgeAndOnlineTextFollowTheRuntime_data() {
        QTest::addColumn<bool>("codex_installed");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("badge");
        QTest::addColumn<QString>("online");
        // Without codex, both the badge and the online text show the same Chinese text in either
        // language. With codex installed, they follow the chosen language.
        QTest::newRow("no Codex") << false << "zh-CN"
                                  << "未找到 Codex"
                                  << "●  离线";
        QTest::newRow("no Codex, English") << false << "en"
                                           << "未找到 Codex"
                                           << "●  离线";
        QTest::newRow("Codex CLI") << true << "zh-CN"
                                   << "电脑在线"
                                   << "●  在线";
        QTest::newRow("Codex CLI, English") << true << "en"
                                            << "Computer online"
                                            << "●  Online";
    }

    void badgeAndOnlineTextFollowTheRuntime() {
        QFETCH(bool, codex_installed);
        QFETCH(QString, language);
        QFETCH(QString, badge);
        QFETCH(QString, online);
        if (codex_installed) {
            install_cli();
        }
        profile->write_config({{"ui_language", language.toStdString()}});
        open_window();
        QCOMPARE(window->online_badge()->text(), badge);
        QCOMPARE(window->online_badge()->objectName(), QStringLiteral("onlineBadge"));
        QCOMPARE(window->top_bar()->online_text()->text(), online);
        QCOMPARE(window->top_bar()->online_text()->objectName(), QStringLiteral("onlineText"));
    }

    // The first look at the process table waits for the first paint. Until then the badge and
    // the online text are hidden rather than claiming an installed Codex that is not there,
    // and a language change of the shown window states the status at once.
    void firstStatusFollowsTheFirstPaint() {
        // The window is built but not shown. Letting the event loop run shows that the status
        // stays unset until the first paint, not merely until the loop turns.
        test::TestWindow unpainted(chat_platform);
        QVERIFY(test::event_loop_passed());
        QVERIFY(!unpainted.runtime_status_shown());
        QVERIFY(unpainted.online_badge()->isHidden());
        QVERIFY(unpainted.top_bar()->online_text()->isHidden());
        // Before the first paint the detail line is empty as well.
        QCOMPARE(unpainted.runtime_strip()->runtime_detail()->text(), QString());

        // Showing the window triggers the first status check, after which the badge, the online
        // text and the detail are filled.
        QVERIFY(test::show_window(unpainted));
        QVERIFY(unpainted.online_badge()->isVisible());
        QCOMPARE(unpainted.online_badge()->text(), QStringLiteral("未找到 Codex"));
        QVERIFY(unpainted.top_bar()->online_text()->isVisible());
        QCOMPARE(unpainted.top_bar()->online_text()->text(), QStringLiteral("●  离线"));
        QVERIFY(unpainted.runtime_strip()->runtime_detail()->text().startsWith(
            QStringLiteral("未安装 Codex")));

        QComboBox* language = unpainted.top_bar()->language_combo();
        language->setCurrentIndex(language->findData(QStringLiteral("en")));
        QCOMPARE(unpainted.top_bar()->language_combo()->currentData().toString(),
                 QStringLiteral("en"));
        // The new content appears once the event loop turns; nothing of it is held back.
        QVERIFY(!unpainted.online_badge()->isHidden());
        QVERIFY(test::wait_until([&] { return unpainted.online_badge()->isVisible(); },
                                 std::chrono::seconds(10)));
        QCOMPARE(unpainted.online_badge()->text(), QStringLiteral("未找到 Codex"));
        QCOMPARE(unpainted.top_bar()->online_text()->text(), QStringLiteral("●  离线"));
    }

    void statusTimerNoticesANewInstall() {
        open_window();
        QCOMPARE(window->online_badge()->text(), QStringLiteral("未找到 Codex"));
        // The status timer is running, so a later install is noticed without any user action.
        QVERIFY(window->status_timer()->isActive());
        install_cli();
        // The wait allows up to 12 s for the timer to pick up the codex program installed after
        // the window opened.
        QVERIFY(test::wait_until(
            [&] { return window->online_badge()->text() == QStringLiteral("电脑在线"); },
            std::chrono::seconds(12)));
        QCOMPARE(window->top_bar()->online_text()->text(), QStringLiteral("●  在线"));
        QVERIFY(strip().runtime_detail()->text().startsWith(QStringLiteral("已安装，当前未运行")));
    }

    void runtimeChangeReachesServiceAndIsSaved() {
        install_cli();
        install_plus();
        open_window();
        make_desktop_session();
        window->set_current_conversation_id("thread-1");
        // The resume hint is shown by hand so the test can see the runtime change hide it.
        window->task_card()->resume_hint()->show();

        // setCurrentIndex runs the handler synchronously, so the checks below need no wait.
        strip().runtime_selector()->setCurrentIndex(1);
        QCOMPARE(saved("codex_runtime"), std::string("\"codex_plus\""));
        QCOMPARE(window->service().runtime(), std::string("codex_plus"));
        // Changing the runtime forgets the desktop session and the current conversation and hides
        // the resume hint.
        QVERIFY(!desktop_session().has_value());
        QVERIFY(!window->current_conversation_id().has_value());
        QVERIFY(window->task_card()->resume_hint()->isHidden());
        // The expected folder is worked out with workspace_display_name from the workspace edit,
        // the same way the strip derives it.
        QCOMPARE(strip().runtime_detail()->text(),
                 QStringLiteral("已安装，当前未运行 · 默认模型 · ") +
                     QString::fromStdString(app::workspace_display_name(
                         window->task_card()->workspace_edit()->text().toStdString())));

        strip().runtime_selector()->setCurrentIndex(0);
        QCOMPARE(saved("codex_runtime"), std::string("\"codex\""));
        QCOMPARE(window->service().runtime(), std::string("codex"));
        QVERIFY(boxes->boxes().empty());
    }

    void codexPlusThatIsNotInstalledIsRefused() {
        install_cli();
        open_window();
        make_desktop_session();
        const auto session = desktop_session();
        window->set_current_conversation_id("thread-1");

        // Codex++ was never installed here, so choosing it is refused with one information box and
        // the selector returns to the native item.
        strip().runtime_selector()->setCurrentIndex(1);
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].icon, int(QMessageBox::Information));
        QCOMPARE(boxes->boxes()[0].title, QStringLiteral("未找到 Codex++"));
        QCOMPARE(boxes->boxes()[0].text,
                 QStringLiteral("这台电脑还没有安装 Codex++，请安装后再选择。"));
        QCOMPARE(strip().runtime_selector()->currentText(), NATIVE);
        // Nothing changed: a second pass through the handler (for the native runtime) would
        // have forgotten the conversations.
        QCOMPARE(saved("codex_runtime"), std::string("\"codex\""));
        QCOMPARE(window->service().runtime(), std::string("codex"));
        QCOMPARE(desktop_session(), session);
        QCOMPARE(window->current_conversation_id(), std::optional<std::string>("thread-1"));
    }

    void modelChangeReachesServiceAndIsSaved() {
        install_cli();
        open_window();
        make_desktop_session();
        QComboBox* models = strip().model_selector();
        // The indexes are taken out of order, so each change sets a different value. The run ends
        // on index 0, whose data is empty.
        for (int index : {3, 1, 5, 2, 4, 0}) {
            const QString value = models->itemData(index).toString();
            models->setCurrentIndex(index);
            QCOMPARE(
                QString::fromStdString(profile->read_config()["codex_model"].get<std::string>()),
                value);
            QCOMPARE(QString::fromStdString(window->service().model()), value);
            // Every model change forgets the desktop session.
            QVERIFY(!desktop_session().has_value());
            const QString shown = value.isEmpty() ? QStringLiteral("默认模型") : value;
            QVERIFY2(strip().runtime_detail()->text().contains(QStringLiteral(" · ") + shown +
                                                               QStringLiteral(" · ")),
                     qPrintable(strip().runtime_detail()->text()));
        }
        QVERIFY(boxes->boxes().empty());
    }

    void chineseModeToggleReachesServiceAndRebuilds() {
        install_cli();
        open_window();
        make_desktop_session();
        const std::string instruction(CHINESE_MODE_INSTRUCTION);
        // Chinese mode starts on, so the first prompt contains the instruction. The loop turns it
        // off and then on again.
        QVERIFY(window->service()._prepare_prompt("修复测试").find(instruction) !=
                std::string::npos);

        for (bool expected : {false, true}) {
            // The QPointer becomes null once the old selector is deleted. That deletion happens
            // only after the loop turns, hence the wait below.
            QPointer<QComboBox> old_selector = strip().runtime_selector();
            window->toggle_chinese_mode();
            QCOMPARE(profile->read_config()["chinese_mode"].get<bool>(), expected);
            QCOMPARE(window->service().chinese_mode(), expected);
            QCOMPARE(window->service()._prepare_prompt("修复测试").find(instruction) !=
                         std::string::npos,
                     expected);
            QVERIFY(!desktop_session().has_value());
            // The whole content is new (the tool grid's switch shows the new state).
            QVERIFY(strip().runtime_selector() != old_selector.data());
            QVERIFY(test::wait_until([&] { return old_selector.isNull(); }));
            QVERIFY(strip().runtime_detail()->text().startsWith(QStringLiteral("已安装")));
        }
    }

    void stopAsksFirstForNativeCodex_data() {
        QTest::addColumn<QString>("runtime");
        QTest::addColumn<int>("answer");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("stopped");
        // An answer of 0 stands for closing the box, and like No it leaves everything running.
        // Codex++ is stopped without a question, so its answer value is never used.
        QTest::newRow("native, No") << "codex" << int(QMessageBox::No) << true << false;
        QTest::newRow("native, box closed") << "codex" << 0 << true << false;
        QTest::newRow("native, Yes") << "codex" << int(QMessageBox::Yes) << true << true;
        QTest::newRow("Codex++ is not asked") << "codex_plus" << 0 << false << true;
    }

    void stopAsksFirstForNativeCodex() {
        QFETCH(QString, runtime);
        QFETCH(int, answer);
        QFETCH(bool, asked);
        QFETCH(bool, stopped);
        install_desktop();
        install_plus();
        profile->write_config({{"codex_runtime", runtime.toStdString()}});
        open_window();
        const long app = start_program(desktop_path());
        const long plus = start_program(plus_path());
        // Every box that follows is answered with this value.
        boxes->answer_with(answer);

        click_stop();
        if (asked) {
            QVERIFY(!boxes->boxes().empty());
            // The question is the first box recorded.
            const test::RecordedBox& question = boxes->boxes()[0];
            QCOMPARE(question.icon, int(QMessageBox::Question));
            QCOMPARE(question.title, QStringLiteral("停止 Codex"));
            QCOMPARE(question.text, STOP_QUESTION);
            QCOMPARE(question.buttons, int(QMessageBox::Yes | QMessageBox::No));
        }
        if (!stopped) {
            // No action at all. An action is marked before its thread starts, and only that
            // thread could stop a program or send a result; none was marked, so nothing can
            // follow.
            QVERIFY(window->runtime_action().empty());
            QVERIFY(strip().restart_button()->isEnabled());
            QCOMPARE(boxes->boxes().size(), std::size_t(1));
            QVERIFY(emitted().empty());
            QVERIFY(alive(app));
            QVERIFY(alive(plus));
            return;
        }
        const auto result = wait_for_result_box();
        QVERIFY(result);
        QCOMPARE(result->title, QStringLiteral("操作完成"));
        QCOMPARE(result->icon, int(QMessageBox::Information));
        QCOMPARE(result->text, QStringLiteral("已经停止"));
        // There are two boxes when a question came first: the question and the result.
        QCOMPARE(boxes->boxes().size(), std::size_t(asked ? 2 : 1));
        // Each runtime stops only its own program.
        QVERIFY(test::wait_until([&] { return !alive(runtime == "codex" ? app : plus); }));
        QVERIFY(alive(runtime == "codex" ? plus : app));
    }

    void stopWithNothingRunningIsReported_data() {
        QTest::addColumn<QString>("runtime");
        QTest::newRow("native") << "codex";
        QTest::newRow("Codex++") << "codex_plus";
    }

    void stopWithNothingRunningIsReported() {
        QFETCH(QString, runtime);
        install_desktop();
        install_plus();
        profile->write_config({{"codex_runtime", runtime.toStdString()}});
        open_window();
        // The answer is set so the native row gets past its question. Both runtimes then end with
        // the same warning result.
        boxes->answer_with(QMessageBox::Yes);
        click_stop();
        const auto result = wait_for_result_box();
        QVERIFY(result);
        QCOMPARE(result->icon, int(QMessageBox::Warning));
        QCOMPARE(result->title, QStringLiteral("操作未完成"));
        QCOMPARE(result->text, QStringLiteral("当前没有运行中的窗口"));
        QVERIFY(window->runtime_action().empty());
        QVERIFY(strip().restart_button()->isEnabled());
    }

    void restartRunsOneActionAtATime() {
        install_desktop();
        profile->write_config({{"codex_runtime", "codex"}});
        open_window();
        // The API key stored here must reach the restarted program's environment as
        // QUENMORAL_CODEX_API_KEY.
        window->secrets().set(SECRET_CODEX_API_KEY, "sk-strip-test");
        const long before = start_program(desktop_path());
        boxes->answer_with(QMessageBox::Yes);

        click_restart();
        // The action is marked synchronously on the click, and the button is disabled before the
        // worker thread runs.
        QCOMPARE(window->runtime_action(), std::string("restart"));
        QVERIFY(!strip().restart_button()->isEnabled());
        // While it runs, a second restart and a stop are ignored (the stop still asks).
        window->restart_runtime();
        click_stop();
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, QStringLiteral("停止 Codex"));
        QCOMPARE(window->runtime_action(), std::string("restart"));
        // A rebuild meanwhile makes a new restart button, which waits for the action too.
        window->toggle_chinese_mode();
        QVERIFY(!strip().restart_button()->isEnabled());

        const auto result = wait_for_result_box();
        QVERIFY(result);
        QCOMPARE(result->title, QStringLiteral("操作完成"));
        QCOMPARE(result->text, QStringLiteral("Codex 正在运行"));
        QVERIFY(strip().restart_button()->isEnabled());
        QVERIFY(window->runtime_action().empty());
        // After the action the detail starts with the running state "Codex 正在运行".
        QVERIFY(strip().runtime_detail()->text().startsWith(QStringLiteral("Codex 正在运行 · ")));

        // A new process of the app, started with the configured environment.
        QVERIFY(!alive(before));
        // Exactly one process of the desktop program remains, and it is not the one started before
        // the restart.
        const auto running = test::processes_of(desktop_path());
        QCOMPARE(running.size(), std::size_t(1));
        QVERIFY(running[0].pid != before);
        // The stand-in writes its record after it is in the process table, where the action
        // saw it running: wait for the record.
        const auto starts = test::records_named(test::wait_for_records(record, 2), "ChatGPT.exe");
        QCOMPARE(starts.size(), std::size_t(2));
        QCOMPARE(starts[1].pid, running[0].pid);
        QVERIFY(starts[1].arguments().empty());
        // The restarted program got no arguments, and its environment carries the profile's
        // CODEX_HOME and the stored key.
        QCOMPARE(starts[1].env.at("CODEX_HOME"), profile->codex_home().string());
        QCOMPARE(starts[1].env.at("QUENMORAL_CODEX_API_KEY"), std::string("sk-strip-test"));

        // One result, sent from the action's own thread; the requests ignored above started
        // no second one. (The thread records its emission after posting it, so the box may
        // come first.)
        QVERIFY(test::wait_until([&] { return !emitted().empty(); }));
        // Exactly one emission, carrying ok and the running message, came from a thread named
        // "runtime-action" rather than the main thread.
        const auto sent = emitted();
        QCOMPARE(sent.size(), std::size_t(1));
        QVERIFY(sent[0].result.value("ok").toBool());
        QCOMPARE(sent[0].result.value("message").toString(), QStringLiteral("Codex 正在运行"));
        QVERIFY(!sent[0].on_window_thread);
        QCOMPARE(sent[0].thread_name, std::string("runtime-action"));
        // The two boxes are the stop question and the result.
        QCOMPARE(boxes->boxes().size(), std::size_t(2));
    }

    void restartOfCodexPlusOpensTheAppWithItsDebugPort() {
        install_desktop();
        install_plus();
        profile->write_config({{"codex_runtime", "codex_plus"}});
        open_window();
        click_restart();
        const auto result = wait_for_result_box();
        QVERIFY(result);
        QCOMPARE(result->title, QStringLiteral("操作完成"));
        QCOMPARE(result->text, QStringLiteral("Codex++ 增强层正在运行"));

        // The desktop program and Codex++ each start once. The app gets the debug flags, Codex++
        // gets the debug and helper ports, and Codex++ records the debug port as open.
        const auto records = test::wait_for_records(record, 2);
        const auto app = test::records_named(records, "ChatGPT.exe");
        QCOMPARE(app.size(), std::size_t(1));
        QCOMPARE(app[0].arguments(),
                 (std::vector<std::string>{"--remote-debugging-port=9229",
                                           "--remote-allow-origins=http://127.0.0.1:9229"}));
        const auto plus = test::records_named(records, "codex-plus-plus.exe");
        QCOMPARE(plus.size(), std::size_t(1));
        QCOMPARE(plus[0].arguments(),
                 (std::vector<std::string>{"--debug-port", "9229", "--helper-port", "57321"}));
        QCOMPARE(plus[0].debug_port_open, std::string("yes"));
    }

    void failedRestartShowsTheRuntimeSentence_data() {
        QTest::addColumn<bool>("cli");
        QTest::addColumn<QString>("runtime");
        QTest::addColumn<QString>("message");
        // Each row expects its own failure sentence: nothing installed, the codex program without
        // the desktop app, or Codex++ missing.
        QTest::newRow("nothing installed") << false << "codex"
                                           << "未安装 Codex";
        QTest::newRow("only the command-line tool") << true << "codex"
                                                    << "未找到 Codex 桌面端";
        QTest::newRow("Codex++ not installed") << true << "codex_plus"
                                               << "未安装 Codex++";
    }

    void failedRestartShowsTheRuntimeSentence() {
        QFETCH(bool, cli);
        QFETCH(QString, runtime);
        QFETCH(QString, message);
        if (cli) {
            install_cli();
        }
        profile->write_config({{"codex_runtime", runtime.toStdString()}});
        open_window();
        click_restart();
        const auto result = wait_for_result_box();
        QVERIFY(result);
        QCOMPARE(result->icon, int(QMessageBox::Warning));
        QCOMPARE(result->title, QStringLiteral("操作未完成"));
        QCOMPARE(result->text, message);
        // A failed restart also re-enables the button and clears the marked action.
        QVERIFY(strip().restart_button()->isEnabled());
        QVERIFY(window->runtime_action().empty());
    }

    // A result with only "ok" and no message falls back to a text chosen by ok: "已完成" for success
    // and "请稍后重试" for failure.
    void emptyResultsGetTheirFallbackTexts_data() {
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("success") << true << "操作完成"
                                 << "已完成";
        QTest::newRow("failure") << false << "操作未完成"
                                 << "请稍后重试";
    }

    void emptyResultsGetTheirFallbackTexts() {
        QFETCH(bool, ok);
        QFETCH(QString, title);
        QFETCH(QString, text);
        open_window();
        // The signal is emitted on the test thread, and the box is recorded before emit returns,
        // so it is checked without a wait.
        emit window->bridge().runtime_signal({{QStringLiteral("ok"), ok}});
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, title);
        QCOMPARE(boxes->boxes()[0].text, text);
    }

    void closingTheWindowDuringAnActionDropsItsResult() {
        install_desktop();
        open_window();
        const long before = start_program(desktop_path());
        click_restart();
        QCOMPARE(window->runtime_action(), std::string("restart"));
        // The window is destroyed while the restart is still marked as running.
        window.reset();

        // The action goes on without the window and starts the app again; its result goes
        // nowhere.
        QVERIFY(test::wait_until([&] {
            const auto running = test::processes_of(desktop_path());
            return running.size() == 1 && running[0].pid != before;
        }));
        // The thread has handed over its result (and ended) and the window thread has handled
        // whatever came of it.
        QVERIFY(test::wait_until([] { return !test::thread_named(app::RUNTIME_ACTION_THREAD); }));
        QVERIFY(test::event_loop_passed());
        QVERIFY(boxes->boxes().empty());
        QVERIFY(emitted().empty());
    }
};

}  // namespace qm

QM_UI_TEST_MAIN(qm::RuntimeStripTest)
#include "runtime_strip.moc"
