// The window as a whole: start-up, identity and artwork, the tray and closing, the log sink
// and the audit rows of task changes.

#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSvgRenderer>
#include <QSystemTrayIcon>
#include <QTextEdit>
#include <QTimer>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "app/assets.h"
#include "app/desktop_dialogs_codex.h"
#include "app/display_text.h"
#include "core/audit.h"
#include "core/curl_easy.h"
#include "core/feishu_client/feishu_connection_module.h"
#include "core/reader_module.h"
#include "platform/posix/desktop_libraries.h"
#include "support/ui_support.h"

namespace qm {
namespace {

std::vector<AuditEvent> rows_of(const std::filesystem::path& db, const std::string& category) {
    std::vector<AuditEvent> rows;
    for (const AuditEvent& event : AuditStore(db).recent(10000)) {
        if (event.category == category) {
            rows.push_back(event);
        }
    }
    return rows;
}

bool mapped_in(const std::string& maps, const char* library) {
    return maps.find(library) != std::string::npos;
}

std::string current_maps() {
    std::ifstream file("/proc/self/maps");
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Read before main: what this test program is linked to. A sanitizer build links the test
// support's TLS and zip libraries into every test, so those say nothing about the window.
const std::string MAPS_AT_LOAD = current_maps();

}  // namespace

class MainWindowTest : public test::WindowTest {
    Q_OBJECT

  private slots:
    void firstStartCreatesTheSettingsAndLogsTheStartLine() {
        QVERIFY(!std::filesystem::exists(profile->config_path()));
        open_window();
        QVERIFY(std::filesystem::exists(profile->config_path()));
        QVERIFY(std::filesystem::exists(profile->audit_path()));
        const auto rows = rows_of(profile->audit_path(), "runtime");
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(rows[0].message, std::string("QuenmoralAI 0.4.2 已启动"));
        QCOMPARE(rows[0].level, std::string("INFO"));
        QCOMPARE(rows[0].channel, std::string("desktop"));
        QVERIFY(boxes->boxes().empty());
    }

    // The PDF, OCR, HTTP and chat-desktop libraries come in when a path first needs them, not
    // with the window.
    void startupLeavesTheReaderAndNetworkLibrariesOut() {
        open_window();
        const char* libraries[] = {
            "libcurl.so",          "libpoppler",  "libtesseract.so",   "liblept.so",
            "libzip.so",           "libssl.so",   "libcrypto.so",      "quenmoral-readers.so",
            "quenmoral-feishu.so", "libatspi.so", "libgobject-2.0.so", "libxcb-xtest.so",
            "libxcb-res.so"};
        const std::string at_start = current_maps();
        for (const char* library : libraries) {
            if (mapped_in(MAPS_AT_LOAD, library)) {
                qInfo("%s: linked into this test program, not checked", library);
                continue;
            }
            QVERIFY2(!mapped_in(at_start, library), library);
        }
        // The same look finds them once they are used.
        readers::module();
        curl::api();
        feishu::connection_module();
        platform::posix::libatspi();
        platform::posix::libxtest();
        platform::posix::libxres();
        const std::string after_use = current_maps();
        for (const char* library : libraries) {
            QVERIFY2(mapped_in(after_use, library), library);
        }
    }

    void windowIdentityAndTray() {
        open_window();
        QCOMPARE(window->windowTitle(), QStringLiteral("QuenmoralAI"));
        // The content fits the initial size: nothing in it pushes the window wider or taller.
        QCOMPARE(window->size(), QSize(590, 760));
        // Every size of the icon file, from the title bar's to the task bar's.
        const QList<QSize> sizes = window->windowIcon().availableSizes();
        QVERIFY(sizes.contains(QSize(16, 16)));
        QVERIFY(sizes.contains(QSize(256, 256)));

        QSystemTrayIcon* tray = window->tray();
        QVERIFY(tray);
        QVERIFY(!tray->icon().isNull());
        const QList<QAction*> actions = tray->contextMenu()->actions();
        QCOMPARE(actions.size(), 4);
        QCOMPARE(actions[0]->text(), QStringLiteral("打开QuenmoralAI"));
        QCOMPARE(actions[1]->text(), QStringLiteral("获取手机绑定码"));
        QVERIFY(actions[2]->isSeparator());
        QCOMPARE(actions[3]->text(), QStringLiteral("退出"));
    }

    void assetsAreFoundAndDrawable_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("icon") << "quenmoral-ai.ico";
        QTest::newRow("brand mark") << "brand-mark.png";
        QTest::newRow("sun") << "theme-sun.svg";
        QTest::newRow("moon") << "theme-moon.svg";
    }

    void assetsAreFoundAndDrawable() {
        QFETCH(QString, name);
        const QString path = app::asset_path(name);
        QVERIFY2(QFileInfo(path).isFile(), qPrintable(path));
        if (name.endsWith(QStringLiteral(".svg"))) {
            QSvgRenderer svg(path);
            QVERIFY(svg.isValid());
            return;
        }
        QImageReader reader(path);
        QVERIFY2(reader.canRead(), qPrintable(reader.errorString()));
        if (name.endsWith(QStringLiteral(".ico"))) {
            // Small sizes for the tray and title bar, a large one for the taskbar.
            QSet<int> sizes;
            for (int i = 0; i < reader.imageCount(); ++i) {
                QVERIFY(reader.jumpToImage(i));
                const QImage image = reader.read();
                QVERIFY2(!image.isNull(), qPrintable(reader.errorString()));
                sizes.insert(image.width());
            }
            QVERIFY(sizes.contains(16));
            QVERIFY(sizes.contains(32));
            QVERIFY(sizes.contains(256));
        } else {
            QCOMPARE(reader.read().size(), QSize(128, 128));
        }
    }

    // The icon read on first use answers as one read at once: same sizes, same pictures,
    // drawn the same; a file that is not there is an empty icon.
    void anIconReadOnFirstUseMatchesTheFile() {
        const QString path = app::asset_path(QStringLiteral("quenmoral-ai.ico"));
        const QIcon later = app::file_icon(path);
        const QIcon now(path);
        QVERIFY(!later.isNull());
        QCOMPARE(later.availableSizes(), now.availableSizes());
        for (const QSize size : {QSize(16, 16), QSize(32, 32), QSize(100, 100), QSize(256, 256)}) {
            QCOMPARE(later.actualSize(size), now.actualSize(size));
            QCOMPARE(later.pixmap(size).toImage(), now.pixmap(size).toImage());
            QImage drawn_later(size, QImage::Format_ARGB32_Premultiplied);
            QImage drawn_now(size, QImage::Format_ARGB32_Premultiplied);
            drawn_later.fill(Qt::transparent);
            drawn_now.fill(Qt::transparent);
            {
                QPainter painter(&drawn_later);
                later.paint(&painter, drawn_later.rect());
            }
            {
                QPainter painter(&drawn_now);
                now.paint(&painter, drawn_now.rect());
            }
            QCOMPARE(drawn_later, drawn_now);
        }
        QVERIFY(app::file_icon(QString::fromStdString((profile->home() / "missing.ico").string()))
                    .isNull());
    }

    // Pictures read as the format their name says are the pictures Qt's own reading gives;
    // a file that is not what its name says is no picture.
    void aPictureReadAsItsSuffixSaysMatchesQtsReading() {
        const QString brand = app::asset_path(QStringLiteral("brand-mark.png"));
        const QImage read = app::read_image(brand);
        QVERIFY(!read.isNull());
        QCOMPARE(read, QImage(brand));

        const QString misnamed = QString::fromStdString((profile->home() / "icon.png").string());
        QVERIFY(QFile::copy(app::asset_path(QStringLiteral("quenmoral-ai.ico")), misnamed));
        QVERIFY(app::read_image(misnamed).isNull());
    }

    void storedRuntimeIsNormalisedInMemoryOnly_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("used");
        QTest::newRow("alias of Codex++") << "plus"
                                          << "codex_plus";
        QTest::newRow("Codex++") << "codex_plus"
                                 << "codex_plus";
        QTest::newRow("unsupported") << "bogus"
                                     << "codex";
        QTest::newRow("empty") << ""
                               << "codex";
    }

    void storedRuntimeIsNormalisedInMemoryOnly() {
        QFETCH(QString, stored);
        QFETCH(QString, used);
        profile->write_config({{"codex_runtime", stored.toStdString()}});
        open_window();
        {
            auto lock = window->settings().lock();
            QCOMPARE(QString::fromStdString(window->settings().codex_runtime), used);
        }
        QCOMPARE(QString::fromStdString(window->service().runtime()), used);
        QCOMPARE(QString::fromStdString(profile->read_config()["codex_runtime"].get<std::string>()),
                 stored);
        QVERIFY(boxes->boxes().empty());
    }

    // A settings file may hold anything: a value of megabytes reaches labels and fields only
    // cut to a display length (laid out whole it held the window thread for minutes), and
    // the stored value stays as it was.
    void hugeValuesAreCutForDisplayAndKeptWhole() {
        const std::string model(10 * 1024 * 1024, 'm');
        const std::string folder_name(1024 * 1024, 'w');
        const std::string workspace = (profile->home() / folder_name).string();
        const std::string address = "https://" + std::string(1024 * 1024, 'a') + ".example/v1";
        open_window(
            {{"codex_model", model}, {"workspace", workspace}, {"codex_api_base", address}});

        const auto cut = [](const std::string& value) {
            return QString::fromStdString(value.substr(0, app::DISPLAY_TEXT_LENGTH)) +
                   QString::fromUtf8(app::DISPLAY_CUT_MARK.data(),
                                     qsizetype(app::DISPLAY_CUT_MARK.size()));
        };
        QCOMPARE(window->runtime_strip()->runtime_detail()->text(),
                 QStringLiteral("未安装 Codex · ") + cut(model) + QStringLiteral(" · ") +
                     cut(folder_name));
        QCOMPARE(window->task_card()->workspace_edit()->text(), cut(workspace));
        QCOMPARE(window->size(), QSize(590, 760));
        app::CodexConfigDialog dialog(window->config_manager(), "codex", model, {}, window.get());
        QCOMPARE(dialog.address_edit()->text(), cut(address));

        // A save (here the theme's) writes the values back whole.
        QTest::mouseClick(window->top_bar()->theme_button(), Qt::LeftButton);
        const nlohmann::json saved = profile->read_config();
        QCOMPARE(saved.value("theme", ""), std::string("light"));
        QVERIFY(saved.value("codex_model", "") == model);
        QVERIFY(saved.value("workspace", "") == workspace);
        QVERIFY(saved.value("codex_api_base", "") == address);
        QVERIFY(boxes->boxes().empty());
    }

    void closingHidesBehindTheTrayWithABalloonEachTime() {
        open_window();
        window->task_card()->prompt_edit()->setPlainText(QStringLiteral("没写完的要求"));

        QVERIFY(!window->close());
        QVERIFY(window->isHidden());
        QCOMPARE(window->balloons.size(), std::size_t(1));
        QCOMPARE(window->balloons[0].first, QStringLiteral("QuenmoralAI"));
        QCOMPARE(window->balloons[0].second, QStringLiteral("QuenmoralAI 正在后台运行"));

        // A double click on the tray icon brings it back as it was.
        emit window->tray()->activated(QSystemTrayIcon::DoubleClick);
        QVERIFY(window->isVisible());
        QCOMPARE(window->task_card()->prompt_edit()->toPlainText(), QStringLiteral("没写完的要求"));

        // Other activations do nothing.
        QVERIFY(!window->close());
        emit window->tray()->activated(QSystemTrayIcon::Trigger);
        QVERIFY(window->isHidden());
        QCOMPARE(window->balloons.size(), std::size_t(2));

        window->tray()->contextMenu()->actions()[0]->trigger();
        QVERIFY(window->isVisible());
        QCOMPARE(window->quit_requests, 0);

        window->tray()->contextMenu()->actions()[3]->trigger();
        QCOMPARE(window->quit_requests, 1);
    }

    // The tray's "退出" ends the event loop at once from every state of the window, also while
    // a dialog waits in a loop of its own; the window's close handler (which hides it behind
    // the tray) must not hold the quit up.
    void trayQuitEndsTheProgramInOneStep_data() {
        QTest::addColumn<QString>("state");
        QTest::newRow("visible") << "visible";
        QTest::newRow("hidden behind the tray") << "hidden";
        QTest::newRow("minimised") << "minimised";
        QTest::newRow("a dialog open") << "dialog";
    }

    void trayQuitEndsTheProgramInOneStep() {
        QFETCH(QString, state);
        open_window();
        window->real_quit = true;
        if (state == "hidden") {
            QVERIFY(!window->close());
            QVERIFY(window->isHidden());
        } else if (state == "minimised") {
            window->showMinimized();
            QVERIFY(test::wait_until([&] { return window->isMinimized(); }));
        }
        window->balloons.clear();

        QAction* quit = window->tray()->contextMenu()->actions()[3];
        bool dialog_was_open = false;
        // Chosen from inside the running loop, as a click in the tray menu is.
        QTimer::singleShot(0, window.get(), [&] {
            if (state != "dialog") {
                quit->trigger();
                return;
            }
            QTimer::singleShot(0, quit, [&] {
                dialog_was_open = QApplication::activeModalWidget() != nullptr;
                quit->trigger();
            });
            window->open_translation();  // waits in the dialog's own loop
        });
        // A quit that leaves the loop running shows here, not as a hang.
        constexpr int STILL_RUNNING = 99;
        QTimer watchdog;
        watchdog.setSingleShot(true);
        connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(STILL_RUNNING); });
        watchdog.start(std::chrono::seconds(20));

        QCOMPARE(QApplication::exec(), 0);
        QCOMPARE(window->quit_requests, 1);
        QVERIFY(window->balloons.empty());  // ended, not sent to the tray
        if (state == "dialog") {
            QVERIFY(dialog_was_open);
        }
    }

    void closingWithoutMinimiseToTrayClosesQuietly() {
        profile->write_config({{"minimize_to_tray", false}});
        open_window();
        QVERIFY(window->close());
        QVERIFY(window->isHidden());
        QVERIFY(window->balloons.empty());
        QCOMPARE(window->quit_requests, 0);  // the tray still holds the program
    }

    void closingWithoutATrayEndsTheProgram() {
        open_window();
        window->tray_available = false;
        QVERIFY(window->close());
        QVERIFY(window->balloons.empty());
        QCOMPARE(window->quit_requests, 1);
    }

    void logLinesFromOtherThreadsReachTheAuditLogInOrder() {
        open_window();
        const auto log = window->thread_log_callback();
        const auto channel_log = window->channel_log_callback();
        const std::size_t before = rows_of(profile->audit_path(), "runtime").size();

        std::thread worker([&] {
            for (int i = 0; i < 50; ++i) {
                log("DEBUG", "行 " + std::to_string(i), "cloud");
            }
            channel_log("通道消息");
        });
        worker.join();
        // Delivered queued: the background thread wrote nothing itself.
        QCOMPARE(rows_of(profile->audit_path(), "runtime").size(), before);

        QVERIFY(test::wait_until(
            [&] { return rows_of(profile->audit_path(), "runtime").size() == before + 51; }));
        auto rows = rows_of(profile->audit_path(), "runtime");
        std::reverse(rows.begin(), rows.end());  // oldest first
        for (int i = 0; i < 50; ++i) {
            const AuditEvent& row = rows[before + i];
            QCOMPARE(row.message, "行 " + std::to_string(i));
            QCOMPARE(row.level, std::string("DEBUG"));
            QCOMPARE(row.channel, std::string("cloud"));
        }
        QCOMPARE(rows.back().message, std::string("通道消息"));
        QCOMPARE(rows.back().level, std::string("INFO"));
        QCOMPARE(rows.back().channel, std::string("channel"));
    }

    void everyTaskChangeBecomesAnAuditRow() {
        open_window();
        window->task_card()->prompt_edit()->setPlainText(QStringLiteral("修复测试"));
        QTest::mouseClick(window->task_card()->run_button(), Qt::LeftButton);
        const std::string folder = window->task_card()->workspace_edit()->text().toStdString();
        const Task chat = window->service().submit("feishu", "查看日志", folder);

        QVERIFY(
            test::wait_until([&] { return rows_of(profile->audit_path(), "task").size() == 6; }));
        const auto tasks = window->service().list_tasks();
        const Task& desktop = tasks.at(1);
        std::vector<std::string> desktop_rows;
        std::vector<std::string> chat_rows;
        for (const AuditEvent& row : rows_of(profile->audit_path(), "task")) {
            QCOMPARE(row.level, std::string("INFO"));
            (row.channel == "desktop" ? desktop_rows : chat_rows).push_back(row.message);
            QVERIFY(row.channel == "desktop" || row.channel == "feishu");
        }
        const std::vector<std::string> expected_desktop{desktop.id + " 失败: 修复测试",
                                                        desktop.id + " 执行中: 修复测试",
                                                        desktop.id + " 等待中: 修复测试"};
        const std::vector<std::string> expected_chat{chat.id + " 失败: 查看日志",
                                                     chat.id + " 执行中: 查看日志",
                                                     chat.id + " 等待中: 查看日志"};
        QCOMPARE(desktop_rows, expected_desktop);
        QCOMPARE(chat_rows, expected_chat);
        // Tasks of every source share the list.
        QCOMPARE(window->recent_tasks()->list()->count(), 2);
    }
};

}  // namespace qm

QM_UI_TEST_MAIN(qm::MainWindowTest)
#include "main_window.moc"
