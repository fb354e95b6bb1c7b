// One copy of the program per user, with real processes: a later start of the program hands
// over to the running copy (whose window comes to the front) and ends; a lock left by a copy
// that was killed does not keep the next start out.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QWidget>

#include "app/app_info.h"
#include "app/single_instance.h"
#include "core/settings.h"
#include "platform/local_channel.h"
#include "platform/utf8_path.h"
#include "support/ui_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

QString data_dir() {
    return QString::fromStdString(platform::path_to_utf8(DATA_DIR()));
}

// The real program, started in the test's profile (the environment is inherited), printing a
// line once its window is painted.
class Program {
  public:
    Program() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromUtf8(app::STARTUP_MARKER_ENV), QStringLiteral("1"));
        process_.setProcessEnvironment(env);
        process_.setProgram(QStringLiteral(QM_PROGRAM));
        process_.start();
    }
    ~Program() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    QProcess& process() { return process_; }

    // Until its window was painted; false when it ended or the time ran out first.
    bool wait_until_shown() {
        return test::wait_until(
                   [&] {
                       output_ += process_.readAllStandardOutput();
                       return output_.contains(app::STARTUP_MARKER_LINE) ||
                              process_.state() == QProcess::NotRunning;
                   },
                   60s) &&
               output_.contains(app::STARTUP_MARKER_LINE);
    }

    // Until it ended by itself; false when it still runs when the time is up.
    bool wait_until_ended() {
        const bool ended =
            test::wait_until([&] { return process_.state() == QProcess::NotRunning; }, 60s);
        output_ += process_.readAllStandardOutput();
        return ended;
    }

    const QByteArray& output() const { return output_; }

  private:
    QProcess process_;
    QByteArray output_;
};

}  // namespace

class SingleInstanceTest : public test::WindowTest {
    Q_OBJECT

  private slots:
    // This test process is the running copy; the real program is started again meanwhile.
    // The window comes back from where the user (or a tray that went away) left it.
    void laterStartBringsTheRunningWindowToTheFrontAndEnds_data() {
        QTest::addColumn<QString>("state");
        QTest::newRow("hidden, as when the tray went away") << "hidden";
        QTest::newRow("minimised") << "minimised";
        QTest::newRow("behind another window") << "behind";
    }

    void laterStartBringsTheRunningWindowToTheFrontAndEnds() {
        QFETCH(QString, state);
        app::SingleInstance running(data_dir());
        QCOMPARE(running.start(), app::SingleInstance::Start::first);
        open_window();
        connect(&running, &app::SingleInstance::activation_requested, window.get(),
                &app::MainWindow::show_normal);

        // Another window takes the focus first, so the window's own activation is seen.
        QWidget other;
        other.show();
        other.activateWindow();
        QVERIFY(test::wait_until([&] { return other.isActiveWindow(); }));
        if (state == "hidden") {
            window->hide();
        } else if (state == "minimised") {
            window->showMinimized();
            QVERIFY(test::wait_until([&] { return window->isMinimized(); }));
        }
        QVERIFY(!window->isActiveWindow());

        Program later;
        QVERIFY(later.wait_until_ended());
        QCOMPARE(later.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(later.process().exitCode(), 0);
        QVERIFY2(!later.output().contains(app::STARTUP_MARKER_LINE), "a second window was shown");

        QVERIFY(window->isVisible());
        QVERIFY(!window->isMinimized());
        QVERIFY(test::wait_until([&] { return window->isActiveWindow(); }));
    }

    // What reaches the socket is outside input: anything but the one request is dropped and
    // moves no window, and the next real request is still served.
    void strayConnectionsAreDroppedWithoutShowingTheWindow_data() {
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("another line") << QByteArray("quit\n");
        QTest::newRow("the request without its line end, then more") << QByteArray(200, 's');
        QTest::newRow("the request with more on the line") << QByteArray("show me\n");
    }

    void strayConnectionsAreDroppedWithoutShowingTheWindow() {
        QFETCH(QByteArray, sent);
        app::SingleInstance running(data_dir());
        QCOMPARE(running.start(), app::SingleInstance::Start::first);
        int requests = 0;
        connect(&running, &app::SingleInstance::activation_requested, [&] { ++requests; });

        // Read on this thread, so the window thread cannot act meanwhile: a request taken
        // would keep the connection open until it had, and the read would run out of time.
        const auto stray = platform::connect_local(running.server_name(), 10s);
        QVERIFY(stray);
        QVERIFY(stray->write(sent.toStdString(), 10s));
        const platform::LineResult answer = stray->read_line(64, 30s);
        QCOMPARE(answer.status, platform::LineRead::closed);
        QVERIFY(answer.text.empty());
        QCOMPARE(requests, 0);

        Program later;
        QVERIFY(later.wait_until_ended());
        QCOMPARE(later.process().exitCode(), 0);
        QCOMPARE(requests, 1);
    }

    // Real copies only: the first runs, a second start ends at once, the first is killed
    // (its lock and socket stay behind), and the next start runs and answers in turn.
    void oneCopyRunsAndAKilledCopysLockIsTakenOver() {
        Program first;
        QVERIFY2(first.wait_until_shown(), first.output().constData());
        const QString lock = QDir(data_dir()).filePath(QString::fromUtf8(app::INSTANCE_LOCK_FILE));
        QVERIFY(QFileInfo::exists(lock));
        // The handover needs no network library in the running program.
        QFile maps(QStringLiteral("/proc/%1/maps").arg(first.process().processId()));
        QVERIFY(maps.open(QIODevice::ReadOnly));
        const QByteArray mapped = maps.readAll();
        QVERIFY(mapped.contains("libQt6Widgets"));
        QVERIFY(!mapped.contains("libQt6Network"));
        // Bold text comes from the regular CJK face (where the collection is installed).
        if (mapped.contains("NotoSansCJK-Regular")) {
            QVERIFY(!mapped.contains("NotoSansCJK-Bold"));
        }

        Program second;
        QVERIFY(second.wait_until_ended());
        QCOMPARE(second.process().exitCode(), 0);
        QVERIFY2(!second.output().contains(app::STARTUP_MARKER_LINE), "a second window was shown");
        QCOMPARE(first.process().state(), QProcess::Running);

        first.process().kill();  // SIGKILL: nothing is cleaned up
        QVERIFY(first.wait_until_ended());
        QVERIFY(QFileInfo::exists(lock));

        Program third;
        QVERIFY2(third.wait_until_shown(), third.output().constData());
        // It answers a later start as the first one did.
        app::SingleInstance later(data_dir());
        QCOMPARE(later.start(), app::SingleInstance::Start::handed_over);
        QCOMPARE(third.process().state(), QProcess::Running);
    }
};

}  // namespace qm

QM_UI_TEST_MAIN(qm::SingleInstanceTest)
#include "single_instance.moc"
