#pragma once

// Shared pieces of the window tests: an isolated profile per test, a window whose desktop
// shell (tray, quitting) is observable, and message boxes that are recorded instead of shown.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QImage>
#include <QListWidget>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <nlohmann/json.hpp>

#include "app/main_window.h"
#include "support/test_env.h"

namespace qm::test {

// A throw-away home with its own settings, data and Codex folders, set in the environment for
// the life of the object (restored afterwards).
class UiProfile {
  public:
    UiProfile();
    ~UiProfile();

    const std::filesystem::path& home() const { return dir_->path(); }
    // PATH as it was before the profile replaced it with an empty folder (so that no Codex
    // installed on the machine is found unless a test puts one there).
    const std::string& original_path() const { return original_path_; }
    std::filesystem::path config_path() const;
    std::filesystem::path audit_path() const;
    std::filesystem::path codex_home() const;

    // Writes config.json with just these members; the window fills in the rest.
    void write_config(const nlohmann::json& members) const;
    nlohmann::json read_config() const;

  private:
    std::unique_ptr<TempDir> dir_;
    std::string original_path_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Chat channels on a scripted desktop with nothing on it, so no window test reaches the
// real display's chat programs.
ChatPlatform quiet_chat_platform();

// The window with its desktop shell recorded.
class TestWindow : public app::MainWindow {
  public:
    explicit TestWindow(ChatPlatform chat_platform = quiet_chat_platform())
        : app::MainWindow(std::move(chat_platform)) {
        // Tests never reach the real cloud service: the update check runs only when asked.
        first_update_timer()->stop();
        update_timer()->stop();
    }

    bool tray_available = true;
    int quit_requests = 0;
    // Let a quit request really end the running event loop (QApplication::exec()).
    bool real_quit = false;
    std::vector<std::pair<QString, QString>> balloons;
    std::vector<TrayNotice> notices;

  protected:
    bool system_tray_available() const override { return tray_available; }
    void show_tray_message(const QString& title, const QString& text) override {
        balloons.emplace_back(title, text);
    }
    void quit_application() override {
        ++quit_requests;
        if (real_quit) {
            app::MainWindow::quit_application();
        }
    }
    void show_tray_notice(const TrayNotice& notice) override { notices.push_back(notice); }
};

struct RecordedBox {
    int icon = 0;  // QMessageBox::Icon
    QString title;
    QString text;
    int text_format = 0;       // Qt::TextFormat
    int buttons = 0;           // QMessageBox::StandardButtons
    QStringList button_texts;  // as shown, in the box's order
    QImage picture;            // the box as drawn, when asked for
};

// While alive, every message box is built, recorded and dismissed without waiting.
class MessageBoxes {
  public:
    explicit MessageBoxes(bool keep_pictures = false);
    ~MessageBoxes();

    const std::vector<RecordedBox>& boxes() const { return boxes_; }
    void clear() { boxes_.clear(); }
    // The button that questions are answered with (none: the box is closed, which is No).
    void answer_with(int standard_button) { answer_ = standard_button; }

  private:
    std::vector<RecordedBox> boxes_;
    int answer_ = 0;
};

struct RecordedFileDialog {
    QString title;
    QString directory;
    QStringList name_filters;
    int accept_mode = 0;   // QFileDialog::AcceptMode
    QStringList proposed;  // selectedFiles() as the chooser was built
};

// While alive, every file chooser is built, recorded and answered with the next queued path
// (cancelled when none is queued) without waiting.
class FileChoices {
  public:
    FileChoices();
    ~FileChoices();

    void answer_with(const QString& path) { answers_.push_back(path); }
    const std::vector<RecordedFileDialog>& dialogs() const { return dialogs_; }

  private:
    std::vector<RecordedFileDialog> dialogs_;
    std::vector<QString> answers_;
};

// While alive, the web addresses the program hands to the browser are recorded instead.
class OpenedAddresses {
  public:
    OpenedAddresses();
    ~OpenedAddresses();

    const std::vector<QUrl>& addresses() const { return addresses_; }

  private:
    std::vector<QUrl> addresses_;
};

// Runs the event loop until `done` holds or the time is up; false then. Callers assert it.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Calls `act` with the dialog of that type once it is the active modal window (the window's
// handlers run it with exec, which returns when `act` closes it). The flag tells whether it
// was found within about ten seconds.
template <typename Dialog>
std::shared_ptr<bool> when_modal(std::function<void(Dialog&)> act) {
    auto found = std::make_shared<bool>(false);
    auto tries = std::make_shared<int>(1000);
    auto* timer = new QTimer(qApp);
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, qApp, [=] {
        if (auto* dialog = qobject_cast<Dialog*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            *found = true;
            act(*dialog);
            return;
        }
        if (--*tries == 0) {
            timer->stop();
            timer->deleteLater();
        }
    });
    timer->start();
    return found;
}

// Proof that the window thread has handled everything queued before this call (queued
// signals, posted events, deferred deletions): a marker queued now has run. For checks that
// something did NOT happen on the window thread. False when the marker never ran.
bool event_loop_passed(std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Whether a thread of this process carries `name` (as the kernel shows it, 15 bytes at most).
bool thread_named(const std::string& name);

// Shows the window and waits until it is exposed and shows its first runtime status (taken
// once the window has been painted). False when either does not happen in time.
bool show_window(app::MainWindow& window,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The window's picture as the screen shows it, once two pictures in a row are the same (the
// window has finished drawing); a null image when it never settles.
QImage settled_picture(QWidget* window,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

QListWidget* task_list(const app::MainWindow& window);
QString row_text(const app::MainWindow& window, int row);
std::vector<QString> row_texts(const app::MainWindow& window);

// Double-clicks a row of the recent-task list as a user would.
void double_click_row(const app::MainWindow& window, int row);

// Pixel colour of a widget as drawn, at a point in its own coordinates.
QColor drawn_colour(QWidget* widget, QPoint point);

// Audit rows (newest first) of one category.
std::vector<std::string> audit_messages(const std::filesystem::path& audit_db,
                                        const std::string& category);

// QT_QPA_PLATFORM=offscreen unless the caller chose a platform (the screenshots use xcb).
void prepare_ui_platform();

// What most window tests share: a fresh profile and recorded message boxes for every test,
// and the window once open_window() is called. Test classes derive from it and add their own
// steps in set_up() and tear_down() (which may close the window itself when its order matters).
class WindowTest : public QObject {
    Q_OBJECT

  protected:
    std::unique_ptr<UiProfile> profile;
    std::unique_ptr<MessageBoxes> boxes;
    std::unique_ptr<TestWindow> window;
    // Keep a picture of every box (for tests that look at how boxes are drawn).
    bool keep_box_pictures = false;
    // What the window's chat channels talk to; set before open_window().
    ChatPlatform chat_platform = quiet_chat_platform();

    // Shows the window and waits until it is on screen; with `settings`, written as
    // config.json first.
    void open_window();
    void open_window(const nlohmann::json& settings);

    virtual void set_up() {}
    virtual void tear_down() {}

  private slots:
    void init();
    void cleanup();
};

}  // namespace qm::test

// Every test binary runs inside a throw-away profile of its own; each test makes a fresh one
// on top of it for its window.
#define QM_UI_TEST_MAIN(TestClass)                      \
    int main(int argc, char** argv) {                   \
        qm::test::prepare_ui_platform();                \
        qm::test::UiProfile base_profile;               \
        QApplication app(argc, argv);                   \
        QApplication::setQuitOnLastWindowClosed(false); \
        TestClass tests;                                \
        return QTest::qExec(&tests, argc, argv);        \
    }
