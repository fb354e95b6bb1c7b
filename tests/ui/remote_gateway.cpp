// The phone page dialog and the window's gateway operations against the real gateway on
// 127.0.0.1: starting shows the address, the code and a QR code that reads back as the
// address; a phone's requests renew the code on screen; stopping, a taken port and quitting.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QThreadPool>

#include <nlohmann/json.hpp>

#include "app/desktop_dialogs_remote.h"
#include "app/qr_code.h"
#include "support/raw_http.h"
#include "support/ui_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Holds a port the way another program would: bound and listening on 127.0.0.1.
class TakenPort {
  public:
    explicit TakenPort(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        listening_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(fd_, 1) == 0;
    }
    // Closing the socket frees the port. aTakenPortShowsWhyAndLeavesTheGatewayStopped depends on
    // this when it calls taken.reset() and then starts the gateway on that same port.
    ~TakenPort() { ::close(fd_); }
    bool listening() const { return listening_; }

  private:
    int fd_;
    bool listening_ = false;
};

// Returns a six-digit code that always differs from the given one: it adds one, wraps modulo a
// million and keeps leading zeros. For example, "000123" becomes "000124" and "999999" becomes
// "000000". The code must be numeric because std::stoi throws otherwise. The 8-byte buffer holds
// the six digits and the terminator.
std::string other_code(const std::string& code) {
    char text[8];
    std::snprintf(text, sizeof text, "%06d", (std::stoi(code) + 1) % 1000000);
    return text;
}

// Sends one pairing request with the code and a device name as a JSON body and returns the HTTP
// status. A phone sends the same kind of request.
int post_pairing(int port, const std::string& code) {
    const json body{{"code", code}, {"device_name", "测试手机"}};
    return test::raw_http(port,
                          test::request_bytes("POST", "/api/v1/pair", std::nullopt, body.dump()))
        .status;
}

// The tests read a status of 0 as "nothing answered on the port". They use it to tell a stopped
// gateway from a serving one, which answers 200. The 10 s limit bounds each probe.
int health_status(int port) {
    return test::raw_http(port, test::request_bytes("GET", "/api/v1/health"), 10s).status;
}

}  // namespace

// Each slot opens its own window and, when it needs one, its own dialog. tear_down destroys the
// dialog first and then waits for the global thread pool, so no gateway work from one test runs
// into the next.
class RemoteGatewayTest : public test::WindowTest {
    Q_OBJECT

    std::unique_ptr<app::RemoteGatewayDialog> dialog;

    // Only loopback: the tests never open a port to the network.
    void open_window(int port = 0) {
        // With the default port 0, the tests take the port actually served from gateway().state()
        // instead of assuming one.
        WindowTest::open_window({{"remote_host", "127.0.0.1"}, {"remote_port", port}});
    }

    void open_dialog() {
        // The dialog works on the window's remote controls and bridge and is parented to the
        // window. It is held in a unique_ptr so that tear_down can destroy it before the window
        // goes.
        dialog = std::make_unique<app::RemoteGatewayDialog>(window->remote_controls(),
                                                            window->bridge(), window.get());
        dialog->show();
    }

    bool shows_running() const {
        // Both conditions must hold, so a dialog that is only partly updated is not yet counted as
        // running.
        return dialog->running_panel()->isVisible() && dialog->stop_button()->isEnabled();
    }
    bool shows_stopped() const {
        // Stopped means the running panel is hidden and the start button is both visible and
        // enabled, so the user can start again.
        return !dialog->running_panel()->isVisible() && dialog->start_button()->isVisible() &&
               dialog->start_button()->isEnabled();
    }

    // Starts through the dialog and waits until it shows the running gateway.
    void start_in_dialog() {
        QTest::mouseClick(dialog->start_button(), Qt::LeftButton);
        // The click may finish its work later, so the state is polled instead of checked right
        // after the click.
        QVERIFY(test::wait_until([&] { return shows_running(); }));
    }

    // What a phone camera reads from the QR code as the screen shows it.
    QString read_qr_code(const QImage& picture) {
        // zbarimg is looked up in the colon-separated directory list from
        // profile->original_path(), not in the test's own environment.
        const QString zbarimg = QStandardPaths::findExecutable(
            QStringLiteral("zbarimg"), QString::fromStdString(profile->original_path()).split(':'));
        if (zbarimg.isEmpty()) {
            // A missing tool yields an empty string. The QR comparison then fails with this
            // warning and cannot pass by accident.
            qWarning("zbarimg not found: scripts/bootstrap installs zbar-tools");
            return {};
        }
        // The grabbed picture is written as qr.png in the profile's home, so every test reads its
        // own file.
        const QString file = QDir(QString::fromStdString(profile->home().string()))
                                 .filePath(QStringLiteral("qr.png"));
        if (!picture.save(file)) {
            return {};
        }
        QProcess reader;
        // --raw prints only the decoded text, so the output can be compared directly with the
        // address.
        reader.start(zbarimg, {QStringLiteral("--raw"), QStringLiteral("-q"),
                               QStringLiteral("--nodbus"), file});
        // A timeout or a non-zero exit, for example when no code is found in the picture, yields
        // an empty string and fails the comparison.
        if (!reader.waitForFinished(30000) || reader.exitCode() != 0) {
            return {};
        }
        return QString::fromUtf8(reader.readAllStandardOutput()).trimmed();
    }

    bool audit_has(const std::string& message) const {
        // Polls the "runtime" rows of the audit log until the exact message appears. It returns
        // false if wait_until gives up.
        return test::wait_until([&] {
            const auto rows = test::audit_messages(profile->audit_path(), "runtime");
            return std::find(rows.begin(), rows.end(), message) != rows.end();
        });
    }

    void tear_down() override {
        dialog.reset();
        // The wait is limited to 60 s. A pool that is still busy after that fails the test instead
        // of blocking it.
        QVERIFY(QThreadPool::globalInstance()->waitForDone(60000));
    }

  private slots:
    void theWindowMakesTheGatewayWithoutStartingIt() {
        // With an explicit port, the probe below checks exactly the port a started gateway would
        // serve on. A status of 0 there shows that nothing listens yet.
        const int port = test::port_outside_outgoing_range();
        open_window(port);
        QVERIFY(!window->gateway().state().running);
        // Making the gateway must not start its thread.
        QVERIFY(!test::thread_named("remote-gateway"));
        QCOMPARE(health_status(port), 0);
        QCOMPARE(window->top_bar()->remote_button()->toolTip(), QStringLiteral("手机网页"));
    }

    void startShowsTheAddressTheCodeAndAQrCodeOfTheAddress() {
        open_window();
        open_dialog();
        // Before any start the stop button is hidden as well as disabled.
        QVERIFY(shows_stopped());
        QVERIFY(!dialog->stop_button()->isVisible());
        QCOMPARE(dialog->status_label()->text(), QStringLiteral("手机网页未开启"));

        start_in_dialog();
        const GatewayState state = window->gateway().state();
        QVERIFY(state.running);
        // The address shown uses local_ip() and the served port, even though the window is
        // configured to listen on 127.0.0.1.
        const QString address =
            QStringLiteral("http://%1:%2").arg(QString::fromStdString(local_ip())).arg(state.port);
        QCOMPARE(dialog->address_label()->text(), address);
        QCOMPARE(dialog->code_label()->text(), QString::fromStdString(state.pairing_code));
        // The pairing code is exactly six digits.
        QVERIFY(QRegularExpression(QStringLiteral("^\\d{6}$"))
                    .match(dialog->code_label()->text())
                    .hasMatch());
        QCOMPARE(dialog->status_label()->text(), QStringLiteral("手机网页已开启"));
        QVERIFY(!dialog->start_button()->isVisible());
        // Decoding the dialog's rendered QR view and comparing the result with the address shows
        // that the picture encodes that address.
        QCOMPARE(read_qr_code(dialog->qr_view()->grab().toImage()), address);

        // Really serving, and reported through the window's log.
        QCOMPARE(health_status(state.port), 200);
        QVERIFY(test::thread_named("remote-gateway"));
        // The audit line names the port that was actually started.
        QVERIFY(audit_has("远程网关已启动：" + std::to_string(state.port)));
    }

    // The gateway draws a new code on a request thread; the dialog shows it.
    void aNewCodeFromThePhoneSideIsShown_data() {
        // Both rows end with the gateway drawing a new code. The right code pairs at once with
        // status 200. A wrong code gets 403 four times and 429 on the fifth try.
        QTest::addColumn<bool>("rightCode");
        QTest::addColumn<QList<int>>("statuses");
        QTest::newRow("a phone pairs") << true << QList<int>{200};
        QTest::newRow("five wrong codes in a row") << false << QList<int>{403, 403, 403, 403, 429};
    }

    void aNewCodeFromThePhoneSideIsShown() {
        QFETCH(bool, rightCode);
        QFETCH(QList<int>, statuses);
        open_window();
        open_dialog();
        start_in_dialog();
        const int port = window->gateway().state().port;
        const std::string shown = dialog->code_label()->text().toStdString();
        // other_code never equals the shown code, so in the wrong-code row every request fails.
        const std::string sent = rightCode ? shown : other_code(shown);

        QList<int> answers;
        for (int i = 0; i < statuses.size(); ++i) {
            // The requests are sent one after another from the test thread, so the statuses come
            // back in the order listed.
            answers << post_pairing(port, sent);
        }
        QCOMPARE(answers, statuses);
        QVERIFY(
            test::wait_until([&] { return dialog->code_label()->text().toStdString() != shown; }));
        const std::string renewed = window->gateway().state().pairing_code;
        // The label must show the gateway's current code, not just some other value.
        QCOMPARE(dialog->code_label()->text(), QString::fromStdString(renewed));
        // Renewing the code leaves the gateway running.
        QVERIFY(shows_running());
    }

    void stopEndsTheGateway() {
        open_window();
        open_dialog();
        start_in_dialog();
        const int port = window->gateway().state().port;

        QTest::mouseClick(dialog->stop_button(), Qt::LeftButton);
        // Stopping is awaited because the dialog updates after the click returns.
        QVERIFY(test::wait_until([&] { return shows_stopped(); }));
        QVERIFY(!window->gateway().state().running);
        // Stopping clears the address, the code and the QR view, so no stale pairing details stay
        // on screen.
        QVERIFY(dialog->address_label()->text().isEmpty());
        QVERIFY(dialog->code_label()->text().isEmpty());
        QVERIFY(dialog->qr_view()->text().isEmpty());
        QCOMPARE(dialog->status_label()->text(), QStringLiteral("手机网页未开启"));
        // The port that served before no longer answers, and the gateway thread is gone.
        QCOMPARE(health_status(port), 0);
        QVERIFY(!test::thread_named("remote-gateway"));
        QVERIFY(audit_has("远程网关已停止"));
    }

    void aTakenPortShowsWhyAndLeavesTheGatewayStopped() {
        const int port = test::port_outside_outgoing_range();
        // The unique_ptr lets the test release the port halfway through.
        auto taken = std::make_unique<TakenPort>(port);
        QVERIFY(taken->listening());
        open_window(port);
        open_dialog();

        QTest::mouseClick(dialog->start_button(), Qt::LeftButton);
        // The error box and the stopped view are both awaited, because either may appear first.
        QVERIFY(test::wait_until([&] { return !boxes->boxes().empty() && shows_stopped(); }));
        const QString reason =
            QStringLiteral("远程网关无法监听 127.0.0.1:%1，地址无效或端口已被占用").arg(port);
        // The failure is reported exactly once.
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, QStringLiteral("暂时无法完成"));
        QCOMPARE(boxes->boxes()[0].text, reason);
        // The status label repeats the same reason after its prefix.
        QCOMPARE(dialog->status_label()->text(), QStringLiteral("未能开启：") + reason);
        QVERIFY(!window->gateway().state().running);

        // Once the port is free the same button works, and the failure is no longer shown.
        taken.reset();
        start_in_dialog();
        // The retry serves on the configured port itself, not on a fallback port.
        QCOMPARE(window->gateway().state().port, port);
        QCOMPARE(dialog->status_label()->text(), QStringLiteral("手机网页已开启"));
    }

    // The top bar's entry: the gateway started there outlives the dialog, a new dialog shows
    // it, and the window going away ends it without waiting for an idle phone.
    void theGatewayOutlivesTheDialogAndEndsWithTheWindow() {
        open_window();
        bool started = false;
        // The handler runs when the top bar opens the dialog modally, and *found tells whether it
        // did. Closing the dialog after the start leaves the gateway running.
        auto found = test::when_modal<app::RemoteGatewayDialog>([&](app::RemoteGatewayDialog& d) {
            QTest::mouseClick(d.start_button(), Qt::LeftButton);
            started = test::wait_until([&] { return d.running_panel()->isVisible(); });
            QTest::mouseClick(d.close_button(), Qt::LeftButton);
        });
        QTest::mouseClick(window->top_bar()->remote_button(), Qt::LeftButton);
        // Both checks hold only if the dialog appeared and its panel showed the running gateway.
        QVERIFY(*found);
        QVERIFY(started);
        const GatewayState state = window->gateway().state();
        QVERIFY(state.running);
        QCOMPARE(health_status(state.port), 200);

        QString code_shown;
        // A second dialog opened later must show the code of the gateway that is already running.
        found = test::when_modal<app::RemoteGatewayDialog>([&](app::RemoteGatewayDialog& d) {
            code_shown = d.code_label()->text();
            QTest::mouseClick(d.close_button(), Qt::LeftButton);
        });
        QTest::mouseClick(window->top_bar()->remote_button(), Qt::LeftButton);
        QVERIFY(*found);
        QCOMPARE(code_shown, QString::fromStdString(state.pairing_code));

        // A phone that opened a connection and went quiet.
        test::ClientSocket idle(state.port);
        QVERIFY(idle.connected());
        QVERIFY(idle.send("GET /api/v1/tasks HTTP/1.1\r\n"));
        const auto before = std::chrono::steady_clock::now();
        // Destroying the window must stop the gateway.
        window.reset();
        // The gateway waits up to 10 s for a slow client; the window must not.
        QVERIFY(std::chrono::steady_clock::now() - before < 8s);
        // The idle connection must be closed by the gateway within 5 s.
        QVERIFY(idle.read_answer(5s).closed);
        // The port no longer answers and the gateway thread is gone.
        QCOMPARE(health_status(state.port), 0);
        QVERIFY(!test::thread_named("remote-gateway"));
    }
};

}  // namespace qm

QM_UI_TEST_MAIN(qm::RemoteGatewayTest)
#include "remote_gateway.moc"
