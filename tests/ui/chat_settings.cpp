// The window's chat paths: the settings dialog and its save, the channels started at
// start-up, the message handler on a listener thread, and the end of the program with
// channels running. QQ and WeChat run on a scripted desktop, the Feishu bot against the fake
// Feishu platform on 127.0.0.1.

#include <mutex>
#include <thread>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

#include "app/desktop_dialogs_settings.h"
#include "app/texts.h"
#include "core/chat_control.h"
#include "core/secret_store.h"
#include "core/windows_runtime.h"
#include "fakes/feishu/fake_feishu.h"
#include "support/gate.h"
#include "support/ui_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Title of the warning box the window shows when part of a save could not be applied. Only
// savesAndApplies compares recorded boxes with it.
const QString NOT_APPLIED = QStringLiteral("部分设置未生效");

// Searches every QFormLayout under the dialog for the label paired with the field. It returns an
// empty string when no form holds a QLabel for that field, so a missing label fails the comparison
// instead of crashing.
QString form_label(QWidget* dialog, QWidget* field) {
    for (auto* form : dialog->findChildren<QFormLayout*>()) {
        if (auto* label = qobject_cast<QLabel*>(form->labelForField(field))) {
            return label->text();
        }
    }
    return {};
}

// Converts with the view's explicit length, so a view that does not end in a null still converts
// whole. The QString results make QCOMPARE print readable text when it fails.
QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Flattens a combo box into "text=data" strings in item order, so one comparison checks labels,
// stored values and their order together. For example, an item shown as "QQ 我的手机" with data qq
// becomes "QQ 我的手机=qq".
QStringList combo_entries(const QComboBox* combo) {
    QStringList entries;
    for (int i = 0; i < combo->count(); ++i) {
        entries << combo->itemText(i) + QLatin1Char('=') + combo->itemData(i).toString();
    }
    return entries;
}

}  // namespace

class ChatSettingsTest : public test::WindowTest {
    Q_OBJECT

    std::unique_ptr<test::FakeFeishu> feishu;

    // The fake platform is created before any window and its domain is written into the chat
    // platform's Feishu settings. Bots the window starts later then use the fake's address.
    void set_up() override {
        feishu = std::make_unique<test::FakeFeishu>();
        chat_platform.feishu.domain = feishu->domain();
    }

    // The window goes first so its channels stop while the fake Feishu platform still answers
    // them.
    void tear_down() override {
        window.reset();
        feishu.reset();
    }

    // Settings every case shares: the fake bot's App ID, and a long pause for the desktop
    // listeners (they are only started and stopped here).
    nlohmann::json settings(nlohmann::json members = nlohmann::json::object()) const {
        // update() replaces a base key with any key of the same name in members. For example,
        // settings({{"poll_seconds", 5}}) yields poll_seconds 5 and keeps the App ID.
        nlohmann::json all = {{"feishu_app_id", test::FAKE_APP_ID}, {"poll_seconds", 60}};
        all.update(members);
        return all;
    }

    // Uses a fresh SecretStore rather than the window's, so a case can store the secret before
    // open_window has created a window.
    void store_secret(const std::string& value) const {
        // The window's store: the profile's data folder.
        SecretStore().set(SECRET_FEISHU_APP_SECRET, value);
    }

    // One listening flag per channel, in the order qq, wechat, feishu, which is the order the
    // brace lists in the cases use.
    struct Running {
        bool qq, wechat, feishu;
    };
    // Listeners end just after their stop: wait for the expected picture, then compare.
    void expect_running(Running expected) const {
        ChatControl& chat = window->chat_control();
        // Samples all three flags together, so the poll and the final comparison look at the same
        // picture.
        const auto now = [&] {
            return Running{chat.qq().listening(), chat.wechat().listening(),
                           chat.feishu().listening()};
        };
        // The poll's result is ignored. If five seconds pass without a match, the comparisons
        // below still report which channel differs.
        test::poll_until(
            [&] {
                const Running r = now();
                return r.qq == expected.qq && r.wechat == expected.wechat &&
                       r.feishu == expected.feishu;
            },
            5s);
        // Reads once more after waiting, so a failure names the exact flag instead of a bare
        // timeout.
        const Running r = now();
        QCOMPARE(r.qq, expected.qq);
        QCOMPARE(r.wechat, expected.wechat);
        QCOMPARE(r.feishu, expected.feishu);
    }

    // Opens the dialog with the gear button, lets `fill` act on it, and clicks `button`.
    void through_dialog(const std::function<void(app::SettingsDialog&)>& fill, bool save = true) {
        // The handler is registered before the gear click that opens the dialog. `found` is read
        // after the click returns, which proves the dialog was actually shown.
        auto found = test::when_modal<app::SettingsDialog>([&](app::SettingsDialog& dialog) {
            fill(dialog);
            QTest::mouseClick(save ? dialog.save_button() : dialog.cancel_button(), Qt::LeftButton);
        });
        QTest::mouseClick(window->top_bar()->settings_button(), Qt::LeftButton);
        QVERIFY(*found);
        // No modal widget remains, so the save or cancel click closed the dialog.
        QVERIFY(!QApplication::activeModalWidget());
    }

  private slots:
    // Each row pairs the stored control_channel with the entry the combo should select. An unknown
    // stored value such as telegram selects feishu.
    void opensWithTheCurrentSettings_data() {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("selected");
        QTest::newRow("wechat") << "wechat"
                                << "wechat";
        QTest::newRow("qq") << "qq"
                            << "qq";
        QTest::newRow("edited by hand") << "telegram"
                                        << "feishu";
    }

    void opensWithTheCurrentSettings() {
        QFETCH(QString, stored);
        QFETCH(QString, selected);
        // The channel, the allowed users and the cloud address come from the settings. The secret
        // comes from the secret store only.
        open_window(settings({{"control_channel", stored.toStdString()},
                              {"feishu_allow_users", {"ou_a", "ou_b"}},
                              {"cloud_url", "https://cloud.example.com"}}));
        store_secret("secret-7c1");
        // The box opens ticked whatever the switch holds now.
        window->set_safe_mode_enabled(false);

        // The same settings are shown twice. The start-up box follows the `registered` argument,
        // not a stored value, so both states are checked.
        for (const bool registered : {true, false}) {
            app::SettingsDialog dialog(window->settings(), window->secrets(), registered, {},
                                       window.get());
            QCOMPARE(dialog.windowTitle(), QStringLiteral("设置"));
            QCOMPARE(dialog.minimumWidth(), 560);
            auto* heading = dialog.findChild<QLabel*>(QStringLiteral("dialogTitle"));
            QVERIFY(heading);
            QCOMPARE(heading->text(), QStringLiteral("连接与安全"));

            // The order matters: index 1 is wechat, which cancelSavesNothing relies on.
            QCOMPARE(combo_entries(dialog.channel_combo()),
                     QStringList({QStringLiteral("飞书=feishu"),
                                  QStringLiteral("微信文件传输助手=wechat"),
                                  QStringLiteral("QQ 我的手机=qq")}));
            QCOMPARE(dialog.channel_combo()->currentData().toString(), selected);
            QCOMPARE(form_label(&dialog, dialog.channel_combo()), QStringLiteral("远程控制方式"));
            QCOMPARE(form_label(&dialog, dialog.app_id_edit()), QStringLiteral("飞书 App ID"));
            QCOMPARE(dialog.app_id_edit()->text(), QString::fromUtf8(test::FAKE_APP_ID));
            QCOMPARE(form_label(&dialog, dialog.secret_edit()), QStringLiteral("飞书 App Secret"));
            QCOMPARE(dialog.secret_edit()->echoMode(), QLineEdit::Password);
            // The stored secret is filled in but masked by the password echo mode checked above.
            QCOMPARE(dialog.secret_edit()->text(), QStringLiteral("secret-7c1"));
            QCOMPARE(form_label(&dialog, dialog.users_edit()),
                     QStringLiteral("允许使用的飞书用户"));
            // The list ["ou_a", "ou_b"] is joined with commas and no blanks.
            QCOMPARE(dialog.users_edit()->text(), QStringLiteral("ou_a,ou_b"));
            QCOMPARE(dialog.users_edit()->placeholderText(),
                     QStringLiteral("可留空；多个用户编号用逗号分隔"));
            QCOMPARE(form_label(&dialog, dialog.cloud_url_edit()),
                     QStringLiteral("Quenmoral云地址"));
            QCOMPARE(dialog.cloud_url_edit()->text(), QStringLiteral("https://cloud.example.com"));

            QCOMPARE(dialog.safe_mode_box()->text(), QStringLiteral("拦截高风险远程命令"));
            QVERIFY(dialog.safe_mode_box()->isChecked());
            QCOMPARE(dialog.startup_box()->text(),
                     QString::fromUtf8(app::system_text("start_with_system").data()));
            QCOMPARE(dialog.startup_box()->isChecked(), registered);

            auto* hint = dialog.findChild<QLabel*>(QStringLiteral("dialogHint"));
            QVERIFY(hint);
            QVERIFY(hint->wordWrap());
            QCOMPARE(
                hint->text(),
                QStringLiteral("微信和 QQ 仍需要保留对应会话；飞书机器人和网页工作台无需保持聊天"
                               "窗口置顶。"));
            QCOMPARE(dialog.cancel_button()->text(), QStringLiteral("取消"));
            QCOMPARE(dialog.cancel_button()->objectName(), QStringLiteral("quietButton"));
            QCOMPARE(dialog.save_button()->text(), QStringLiteral("保存并连接"));
        }
    }

    // Rows for app::split_users. Pieces split at ASCII commas are trimmed, empty pieces are
    // dropped, and order is kept; " ou_b , ,ou_a,, ,ou_c ," gives ou_b, ou_a, ou_c.
    void splitsTheUsersText_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("users");
        QTest::newRow("blanks, empty pieces, trailing commas")
            << " ou_b , ,ou_a,, ,ou_c ," << QStringList({"ou_b", "ou_a", "ou_c"});
        QTest::newRow("empty") << "" << QStringList();
        QTest::newRow("only commas") << " , ," << QStringList();
        // The full-width comma is not a separator, so the whole text stays one user.
        QTest::newRow("full-width comma is no separator")
            << "ou_a，ou_b" << QStringList({QStringLiteral("ou_a，ou_b")});
    }

    void splitsTheUsersText() {
        QFETCH(QString, text);
        QFETCH(QStringList, users);
        QStringList got;
        // split_users returns std::string values. They are converted so that QCOMPARE can print
        // both lists.
        for (const std::string& user : app::split_users(text)) {
            got << QString::fromStdString(user);
        }
        QCOMPARE(got, users);
    }

    void cancelSavesNothing() {
        // Started at start-up, and left so.
        open_window(settings({{"control_channel", "qq"}}));
        // Snapshot of the whole config before the dialog opens. After cancel it is compared as a
        // whole.
        const nlohmann::json before = profile->read_config();
        // The false argument makes through_dialog click cancel instead of save, after changing the
        // channel, App ID and blocking box.
        through_dialog(
            [](app::SettingsDialog& dialog) {
                dialog.channel_combo()->setCurrentIndex(1);
                dialog.app_id_edit()->setText(QStringLiteral("cli_other"));
                dialog.safe_mode_box()->setChecked(false);
            },
            false);
        QVERIFY(profile->read_config() == before);
        QVERIFY(window->safe_mode_enabled());
        // The QQ listener from start-up is still the only one running, and no message box
        // appeared.
        expect_running({true, false, false});
        QVERIFY(boxes->boxes().empty());
    }

    // Saving stores every value, then registers start-up and applies the channel; a failure
    // of those two shows "部分设置未生效" and leaves the stored values in place.
    void savesAndApplies_data() {
        // The `warning` column: empty means no box is expected, "*" means one box with any
        // non-empty text, and any other value is the exact text expected.
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("secret");
        QTest::addColumn<bool>("startup");
        QTest::addColumn<bool>("safe_mode");
        QTest::addColumn<bool>("block_startup");
        QTest::addColumn<bool>("qq");
        QTest::addColumn<bool>("wechat");
        QTest::addColumn<bool>("feishu");
        QTest::addColumn<QString>("warning");  // empty: none
        // Expected text when feishu is chosen but the secret is blank after trimming.
        const QString missing = QString::fromUtf8(FEISHU_BOT_CREDENTIALS_MISSING.data());
        QTest::newRow("wechat, registered")
            << "wechat"
            << "s-1" << true << true << false << false << true << false << "";
        QTest::newRow("qq, blocking off")
            << "qq"
            << "s-1" << false << false << false << true << false << false << "";
        QTest::newRow("feishu connects") << "feishu" << QString::fromUtf8(test::FAKE_APP_SECRET)
                                         << false << true << false << false << false << true << "";
        // " " trims to an empty secret. It replaces the stored one, no channel runs, and the box
        // shows the missing-credentials text.
        QTest::newRow("feishu with the secret cleared")
            << "feishu"
            << " " << false << true << false << false << false << false << missing;
        // Start-up registration fails, so the qq channel that was chosen does not run. The box
        // text is not fixed, hence "*".
        QTest::newRow("registration refused: channel not applied")
            << "qq"
            << "s-1" << true << true << true << false << false << false << "*";
    }

    void savesAndApplies() {
        QFETCH(QString, channel);
        QFETCH(QString, secret);
        QFETCH(bool, startup);
        QFETCH(bool, safe_mode);
        QFETCH(bool, block_startup);
        QFETCH(bool, qq);
        QFETCH(bool, wechat);
        QFETCH(bool, feishu);
        QFETCH(QString, warning);
        if (block_startup) {
            // A file where the autostart folder belongs: the registration cannot be written.
            fs::create_directories(profile->home() / ".config");
            test::write_text(profile->home() / ".config" / "autostart", "not a folder");
        }
        store_secret("stored-before");
        // The stored channel is unknown, so the channel the save writes can be told apart from the
        // stored one.
        open_window(settings({{"control_channel", "telegram"}}));

        through_dialog([&](app::SettingsDialog& dialog) {
            // Selects the combo entry whose data equals the row's channel.
            app::MainWindow::_select_combo_data(dialog.channel_combo(), channel);
            // Surrounding blanks are added to the App ID, the users and the cloud address; the
            // checks below expect them trimmed.
            dialog.app_id_edit()->setText(QStringLiteral("  ") +
                                          QString::fromUtf8(test::FAKE_APP_ID));
            dialog.secret_edit()->setText(secret);
            dialog.users_edit()->setText(QStringLiteral(" ou_a , ,ou_b,,"));
            dialog.cloud_url_edit()->setText(QStringLiteral(" https://cloud.example.com/ "));
            dialog.startup_box()->setChecked(startup);
            dialog.safe_mode_box()->setChecked(safe_mode);
        });

        // Stored whatever came after.
        const nlohmann::json saved = profile->read_config();
        QCOMPARE(QString::fromStdString(saved.at("control_channel")), channel);
        // "  " followed by FAKE_APP_ID is saved as FAKE_APP_ID alone.
        QCOMPARE(q(saved.at("feishu_app_id").get<std::string>()), q(test::FAKE_APP_ID));
        QVERIFY(saved.at("feishu_allow_users") == nlohmann::json({"ou_a", "ou_b"}));
        // Only blanks are removed; the trailing slash is kept.
        QCOMPARE(q(saved.at("cloud_url").get<std::string>()),
                 QStringLiteral("https://cloud.example.com/"));
        // The secret is stored trimmed, so the " " row stores an empty value over "stored-before".
        QCOMPARE(QString::fromStdString(window->secrets().get(SECRET_FEISHU_APP_SECRET)),
                 secret.trimmed());
        QCOMPARE(window->safe_mode_enabled(), safe_mode);
        // With registration blocked, the start-up state is not checked, since nothing could be
        // written.
        if (!block_startup) {
            QCOMPARE(startup_enabled(), startup);
        }

        if (warning.isEmpty()) {
            QVERIFY(boxes->boxes().empty());
        } else {
            QCOMPARE(boxes->boxes().size(), std::size_t(1));
            QCOMPARE(boxes->boxes()[0].title, NOT_APPLIED);
            QCOMPARE(boxes->boxes()[0].icon, int(QMessageBox::Warning));
            if (warning != QStringLiteral("*")) {
                QCOMPARE(boxes->boxes()[0].text, warning);
            } else {
                QVERIFY(!boxes->boxes()[0].text.isEmpty());
            }
        }
        // Listeners are checked after the values and the box, because a failed apply must not undo
        // the stored settings.
        expect_running({qq, wechat, feishu});
        if (feishu) {
            QVERIFY(feishu_connected());
            // A bot that connects also leaves feishu_enabled true in the config.
            QCOMPARE(profile->read_config().at("feishu_enabled").get<bool>(), true);
        }
    }

    // Unticked blocking lets a high-risk chat command through until the dialog is saved
    // again with the box ticked.
    void blockingFollowsTheLastSave() {
        const fs::path project = profile->home() / "project";
        fs::create_directories(project);
        open_window(settings({{"workspace", project.string()},
                              {"allowed_workspaces", {project.string()}},
                              {"control_channel", "qq"}}));
        // The handler's own answer comes during the call; a task's result comes later from the
        // service's worker and is not what this looks at.
        const auto ask = [&] {
            // The answer is shared so the callback may be kept and called later from another
            // thread. Only calls made on the asking thread write into it.
            auto answer = std::make_shared<std::string>("(none)");
            const auto caller = std::this_thread::get_id();
            window->handle_message("qq", "我的手机", "Quenmoral 格式化代码",
                                   [answer, caller](const std::string& text) {
                                       // Replies from other threads, such as a task's later
                                       // result, are ignored, so ask returns only the handler's
                                       // immediate answer.
                                       if (std::this_thread::get_id() == caller) {
                                           *answer = text;
                                       }
                                   });
            return std::string(*answer);
        };
        // Unticks blocking and saves.
        through_dialog(
            [](app::SettingsDialog& dialog) { dialog.safe_mode_box()->setChecked(false); });
        // Submitted: no answer now, the task shows up in the service.
        QCOMPARE(q(ask()), QStringLiteral("(none)"));
        QCOMPARE(window->service().list_tasks().size(), std::size_t(1));
        // Saving with nothing changed ticks blocking again, because the box opens ticked whatever
        // the switch holds.
        through_dialog([](app::SettingsDialog&) {});
        QVERIFY(ask().starts_with("QuenmoralAI：已拦截任务，"));
        // The blocked command adds no task, so the count stays at one.
        QCOMPARE(window->service().list_tasks().size(), std::size_t(1));
    }

    // The handler on a listener thread: it reads the window's current values, answers on that
    // thread, and has written its WARN line into the audit log before the refusal is sent.
    void handlerRunsOnTheListenerThread() {
        const fs::path project = profile->home() / "project";
        fs::create_directories(project);
        open_window(settings({{"workspace", project.string()},
                              {"allowed_workspaces", {project.string()}},
                              {"command_prefixes", {"Q"}}}));
        struct Answer {
            std::string text;
            bool on_listener = false;
            bool warned_before = false;
        };
        const auto ask = [&](const std::string& message) {
            Answer answer;
            std::thread::id listener_id;
            // The test thread holds the mutex until listener_id is set. The new thread locks it
            // before calling the handler, so the callback never compares against an unset id.
            std::mutex started;
            std::unique_lock hold(started);
            std::thread listener([&] {
                { std::lock_guard ready(started); }
                window->handle_message(
                    "wechat", "文件传输助手", message, [&](const std::string& text) {
                        answer.text = text;
                        answer.on_listener = std::this_thread::get_id() == listener_id;
                        // The audit log is read inside the callback, before the reply returns, so
                        // a line found here was written before the refusal was sent.
                        for (const std::string& line :
                             test::audit_messages(profile->audit_path(), "runtime")) {
                            // Any runtime line naming the command counts; `|=` keeps an earlier
                            // hit.
                            answer.warned_before |= line.find("格式化") != std::string::npos;
                        }
                    });
            });
            listener_id = listener.get_id();
            hold.unlock();
            // Joining makes every field of `answer` final before it is returned.
            listener.join();
            return answer;
        };
        // The bare prefix is answered with the help text, on the listener thread.
        const Answer help = ask("Q");
        QCOMPARE(q(help.text), q(HELP_REPLY));
        QVERIFY(help.on_listener);
        // The settings' prefixes are the ones that count.
        QCOMPARE(q(ask("Quenmoral help").text), QString());
        const Answer blocked = ask("Q 格式化代码");
        QVERIFY(blocked.text.starts_with("QuenmoralAI：已拦截任务，"));
        // The refusal names the blocked command.
        QVERIFY(blocked.text.find("格式化") != std::string::npos);
        QVERIFY(blocked.warned_before);

        // A new project chosen on the window thread is what the next message sees.
        const fs::path other = profile->home() / "other";
        fs::create_directories(other);
        {
            // The settings lock is held while writing, since listener threads read these values.
            auto lock = window->settings().lock();
            window->settings().workspace = other.string();
        }
        // The new workspace is not in allowed_workspaces, which holds only `project`, so the next
        // task is refused.
        QVERIFY(ask("Q 修复测试").text.starts_with("QuenmoralAI：已拒绝任务，"));
    }

    void startUpRunsTheEnabledChannel_data() {
        QTest::addColumn<bool>("feishu_enabled");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<bool>("with_secret");
        QTest::addColumn<bool>("qq");
        QTest::addColumn<bool>("wechat");
        QTest::addColumn<bool>("feishu");
        // An enabled bot wins over the chosen qq channel, and only the bot runs.
        QTest::newRow("bot enabled, qq chosen: only the bot")
            << true << "qq" << true << false << false << true;
        // With the bot enabled but no secret, nothing starts and no box is shown.
        QTest::newRow("bot enabled without secret: nothing, silently")
            << true << "qq" << false << false << false << false;
        QTest::newRow("wechat") << false << "wechat" << false << false << true << false;
        // Choosing feishu as the channel without feishu_enabled starts nothing, even with a secret
        // stored.
        QTest::newRow("defaults: nothing") << false << "feishu" << true << false << false << false;
    }

    void startUpRunsTheEnabledChannel() {
        QFETCH(bool, feishu_enabled);
        QFETCH(QString, channel);
        QFETCH(bool, with_secret);
        QFETCH(bool, qq);
        QFETCH(bool, wechat);
        QFETCH(bool, feishu);
        if (with_secret) {
            store_secret(test::FAKE_APP_SECRET);
        }
        open_window(settings(
            {{"feishu_enabled", feishu_enabled}, {"control_channel", channel.toStdString()}}));
        expect_running({qq, wechat, feishu});
        if (feishu) {
            QVERIFY(feishu_connected());
        }
        QVERIFY(boxes->boxes().empty());
        // Where nothing started, one event-loop pass is allowed. Then no runtime audit line may
        // mention 飞书.
        if (!qq && !wechat && !feishu) {
            // Refused in silence: the window wrote no line for it.
            QVERIFY(test::event_loop_passed());
            for (const std::string& line : test::audit_messages(profile->audit_path(), "runtime")) {
                QVERIFY2(line.find("飞书") == std::string::npos, line.c_str());
            }
        }
    }

    // Quitting with every channel running ends their threads and the bot's connection.
    void quittingStopsEveryChannel() {
        store_secret(test::FAKE_APP_SECRET);
        open_window(settings());
        // All three channels are started directly, whatever control_channel holds.
        window->start_qq();
        window->start_wechat();
        window->start_feishu();
        QVERIFY(feishu_connected());
        expect_running({true, true, true});
        // The qq listener thread is seen first, so its absence after the reset shows that it
        // ended.
        QVERIFY(test::thread_named("qq-listener"));
        // Destroying the window stops every channel. The checks below expect all listener threads
        // gone and the bot's connection closed at the fake.
        window.reset();
        QVERIFY(!test::thread_named("qq-listener"));
        QVERIFY(!test::thread_named("wechat-listener"));
        QVERIFY(!test::thread_named("feishu-listener"));
        QVERIFY(feishu->wait_closed());
    }

  private:
    // Waits for the fake Feishu platform to report an open bot connection.
    bool feishu_connected() const { return feishu->wait_open(); }
};

}  // namespace qm

QM_UI_TEST_MAIN(qm::ChatSettingsTest)
#include "chat_settings.moc"
