// The window's cloud parts against the fake cloud service: starting and stopping the
// connection, the tray's binding code, and the update check with its button and notices.

#include <QAction>
#include <QCheckBox>
#include <QDesktopServices>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QUrl>

#include "app/desktop_dialogs_settings.h"
#include "core/secret_store.h"
#include "fakes/cloud/fake_cloud.h"
#include "support/ui_support.h"

namespace qm {

// Receives the addresses the window asks the desktop to open.
class UrlRecorder : public QObject {
    Q_OBJECT

  public:
    // URLs passed to open, in call order.
    std::vector<QUrl> opened;

  public slots:
    // QDesktopServices::setUrlHandler calls this slot by its name, "open", with the URL to open.
    void open(const QUrl& url) { opened.push_back(url); }
};

class CloudWindowTest : public test::WindowTest {
    Q_OBJECT

  protected:
    std::unique_ptr<test::FakeCloud> cloud;

    void set_up() override { cloud = std::make_unique<test::FakeCloud>(); }
    // The window is destroyed first, so its cloud connection stops while the fake still answers.
    void tear_down() override {
        window.reset();
        cloud.reset();
    }

    void open_cloud_window(nlohmann::json settings = nlohmann::json::object()) {
        // Always points the window at the fake, replacing any cloud_url passed in.
        settings["cloud_url"] = cloud->base_url();
        open_window(settings);
    }

    // The binding code entry is the tray menu's second action, at index 1.
    QAction* binding_entry() const { return window->tray()->contextMenu()->actions()[1]; }

    void check_and_wait() {
        window->check_for_updates();
        // The check finishes later, so this waits up to 20000 ms for the loading state to clear.
        QTRY_VERIFY_WITH_TIMEOUT(!window->update_state().loading(), 20000);
    }

    // Opens the settings dialog with the gear button, fills the cloud rows and saves.
    void save_cloud_rows(const QString& token, bool connect) {
        auto found = test::when_modal<app::SettingsDialog>([&](app::SettingsDialog& dialog) {
            // Each time the dialog opens, the token field is empty and masked; a stored token is
            // never shown.
            QVERIFY(dialog.cloud_token_edit()->text().isEmpty());
            QCOMPARE(dialog.cloud_token_edit()->echoMode(), QLineEdit::Password);
            dialog.cloud_token_edit()->setText(token);
            dialog.cloud_box()->setChecked(connect);
            QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
        });
        QTest::mouseClick(window->top_bar()->settings_button(), Qt::LeftButton);
        QVERIFY(*found);
    }

  private slots:
    // The settings dialog's token field and switch: a typed token is stored (never into
    // config.json), an empty field keeps the stored one, the switch starts and stops the
    // connection, and a start that cannot happen is named in the "部分设置未生效" box.
    void settingsDialogConnectsAndDisconnects() {
        open_cloud_window({{"control_channel", "qq"}});
        // With an empty field and no stored token, the start is refused. One box names
        // CLOUD_NOT_CONFIGURED, and cloud_enabled stays false.
        save_cloud_rows(QString(), true);
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, QStringLiteral("部分设置未生效"));
        QVERIFY(boxes->boxes()[0].text.contains(QString::fromUtf8(CLOUD_NOT_CONFIGURED)));
        QVERIFY(!window->cloud().running());
        QVERIFY(profile->read_config().value("cloud_enabled", false) == false);

        save_cloud_rows(QStringLiteral("  tok-typed-4 "), true);
        // The count stays at one, so this save showed no new box.
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(window->secrets().get(SECRET_CLOUD_DEVICE_TOKEN), std::string("tok-typed-4"));
        QVERIFY(window->cloud().running());
        QVERIFY(profile->read_config().value("cloud_enabled", false) == true);
        // The token is kept in the secret store only; the config file's text does not contain it.
        QVERIFY(test::read_text(profile->config_path()).find("tok-typed-4") == std::string::npos);
        // The first job poll sent to the fake carries the trimmed token.
        QVERIFY(cloud->wait_requests(test::CloudRoute::NextJob, 1));
        QCOMPARE(cloud->requests(test::CloudRoute::NextJob)[0].device_token,
                 std::string("tok-typed-4"));

        // A new token restarts the running connection at once: the old poll thread is
        // still winding down when the new start comes.
        save_cloud_rows(QStringLiteral("tok-new-5"), true);
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QVERIFY(window->cloud().running());
        // Waits for any poll carrying the new token, since earlier polls carry the old one.
        QVERIFY(test::wait_until([&] {
            for (const auto& request : cloud->requests(test::CloudRoute::NextJob)) {
                if (request.device_token == "tok-new-5") {
                    return true;
                }
            }
            return false;
        }));

        // Switching off with an empty field writes cloud_enabled false at once. The connection
        // ends later, within 10000 ms.
        save_cloud_rows(QString(), false);
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QVERIFY(profile->read_config().value("cloud_enabled", false) == false);
        QTRY_VERIFY_WITH_TIMEOUT(!window->cloud().running(), 10000);
        // The empty field kept the stored token.
        QCOMPARE(window->secrets().get(SECRET_CLOUD_DEVICE_TOKEN), std::string("tok-new-5"));

        // Opened again, the switch shows the stored state.
        auto shown = test::when_modal<app::SettingsDialog>([](app::SettingsDialog& dialog) {
            QVERIFY(!dialog.cloud_box()->isChecked());
            QCOMPARE(dialog.cloud_box()->text(), QStringLiteral("连接 Quenmoral 云"));
            QTest::mouseClick(dialog.cancel_button(), Qt::LeftButton);
        });
        QTest::mouseClick(window->top_bar()->settings_button(), Qt::LeftButton);
        QVERIFY(*shown);
    }

    // With no token, the entry shows an information box and sends no request at all.
    void bindingCodeWithoutATokenAsksNothing() {
        open_cloud_window();
        binding_entry()->trigger();
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].icon, int(QMessageBox::Information));
        QVERIFY(cloud->requests().empty());
    }

    void bindingCodeIsShownAndStored() {
        open_cloud_window();
        window->secrets().set("cloud_device_token", "tok-1");
        binding_entry()->trigger();
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        QCOMPARE(boxes->boxes()[0].title, QStringLiteral("一次性绑定码"));
        // The code the fake answers is shown as the box text and stored under cloud_binding_code.
        QCOMPARE(boxes->boxes()[0].text, QStringLiteral("483920"));
        QCOMPARE(window->secrets().get("cloud_binding_code"), std::string("483920"));
        const auto requests = cloud->requests(test::CloudRoute::BindingCode);
        QCOMPARE(requests.size(), std::size_t(1));
        QCOMPARE(requests[0].device_token, std::string("tok-1"));

        // On an error answer, the detail field becomes the text of a warning box with its own
        // title.
        cloud->set_binding_code_answer(403, R"({"detail":"设备令牌已失效"})");
        binding_entry()->trigger();
        QCOMPARE(boxes->boxes().size(), std::size_t(2));
        QCOMPARE(boxes->boxes()[1].icon, int(QMessageBox::Warning));
        QCOMPARE(boxes->boxes()[1].title, QStringLiteral("暂时无法生成"));
        QCOMPARE(boxes->boxes()[1].text, QStringLiteral("设备令牌已失效"));
    }

    void startAndStopCloudKeepTheTokenOutOfTheSettings() {
        open_cloud_window();
        // Without a token, start_cloud throws invalid_argument with CLOUD_NOT_CONFIGURED. QFAIL
        // catches a start that returns instead.
        try {
            window->start_cloud();
            QFAIL("started without a token");
        } catch (const std::invalid_argument& error) {
            QCOMPARE(std::string(error.what()), std::string(CLOUD_NOT_CONFIGURED));
        }
        QVERIFY(profile->read_config().value("cloud_enabled", false) == false);

        window->secrets().set("cloud_device_token", "tok-secret-2");
        window->start_cloud();
        QVERIFY(window->cloud().running());
        QVERIFY(profile->read_config().value("cloud_enabled", false) == true);
        QVERIFY(test::read_text(profile->config_path()).find("tok-secret-2") == std::string::npos);
        QVERIFY(cloud->wait_requests(test::CloudRoute::NextJob, 1));
        QCOMPARE(cloud->requests(test::CloudRoute::NextJob)[0].device_token,
                 std::string("tok-secret-2"));

        // stop_cloud clears cloud_enabled at once, while `running` turns false only later.
        window->stop_cloud();
        QVERIFY(profile->read_config().value("cloud_enabled", false) == false);
        QTRY_VERIFY_WITH_TIMEOUT(!window->cloud().running(), 10000);
    }

    void anEnabledConnectionStartsWithTheWindow() {
        {
            // The store is scoped, so this write is complete before the window reads the token.
            SecretStore secrets;
            secrets.set("cloud_device_token", "tok-3");
        }
        open_cloud_window({{"cloud_enabled", true}});
        QVERIFY(window->cloud().running());
        window.reset();
        // Without a token the start is refused quietly.
        SecretStore().set("cloud_device_token", "");
        open_cloud_window({{"cloud_enabled", true}});
        QVERIFY(!window->cloud().running());
        QVERIFY(boxes->boxes().empty());
    }

    void updateTimersAreSetUp() {
        open_cloud_window();
        // Intervals are in milliseconds: one check 4000 ms after opening, then a repeating check
        // every 21600000 ms, which is six hours.
        QCOMPARE(window->first_update_timer()->interval(), 4000);
        QVERIFY(window->first_update_timer()->isSingleShot());
        QCOMPARE(window->update_timer()->interval(), 21600000);
        QVERIFY(!window->update_timer()->isSingleShot());
    }

    void aNewerVersionShowsTheButtonAndOneNotice() {
        // The fake's client config announces a newer version with a download path relative to the
        // cloud address.
        cloud->set_client_config({{"latest_desktop_version", "0.5.0"},
                                  {"download_url", "/download/windows"},
                                  {"maintenance", false}});
        open_cloud_window();
        QPushButton* button = window->top_bar()->update_button();
        QVERIFY(button->isHidden());
        check_and_wait();
        QVERIFY(button->isVisible());
        QVERIFY(!button->icon().isNull());
        QCOMPARE(button->toolTip(), QStringLiteral("发现新版本 0.5.0，点击下载"));
        QCOMPARE(window->notices.size(), std::size_t(1));
        QCOMPARE(window->notices[0].title, std::string("QuenmoralAI 可以更新"));

        // A second check that finds the same version adds no further notice.
        check_and_wait();
        QVERIFY(window->top_bar()->update_button()->isVisible());
        QCOMPARE(window->notices.size(), std::size_t(1));

        // A failed check changes nothing.
        cloud->set_offline(true);
        check_and_wait();
        QVERIFY(window->top_bar()->update_button()->isVisible());
        QCOMPARE(window->notices.size(), std::size_t(1));

        UrlRecorder recorder;
        // Routes http URLs to the recorder only for this click; it is unset right after so it
        // cannot affect later cases.
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &recorder, "open");
        QTest::mouseClick(window->top_bar()->update_button(), Qt::LeftButton);
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QCOMPARE(recorder.opened.size(), std::size_t(1));
        // The relative download_url is joined to the cloud's base URL.
        QCOMPARE(recorder.opened[0].toString().toStdString(),
                 cloud->base_url() + "/download/windows");
    }
};

}  // namespace qm

QM_UI_TEST_MAIN(qm::CloudWindowTest)
#include "cloud_window.moc"
