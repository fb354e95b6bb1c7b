/*
 * Support for the UI tests. Each test gets a throwaway profile whose environment variables point
 * into a temporary home, and hooks that record and answer message boxes, file dialogs and opened
 * addresses. Helpers wait on the event loop, grab pictures, read the task list and check thread
 * names. WindowTest::init builds the profile, then the box recorder, then calls set_up; cleanup
 * undoes this in reverse order. Each recorder's destructor clears its hook outright, so two live
 * recorders of one kind leave none installed once either is destroyed. prepare_ui_platform runs
 * before the application starts.
 */
#include "support/ui_support.h"

#include <execinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <QAbstractButton>
#include <QFileDialog>
#include <QListWidget>
#include <QMessageBox>
#include <QScreen>
#include <QTest>

#include "app/desktop_dialogs.h"
#include "app/font_faces.h"
#include "core/audit.h"
#include "core/settings.h"
#include "platform/fake/fake_chat_desktop.h"

namespace qm::test {

namespace fs = std::filesystem;

namespace {

// The machine's PATH, taken before the first profile replaces it.
const std::string& machine_path() {
    // The static is filled on the first call, which happens in the first UiProfile's initializer
    // before its body replaces PATH; every later profile gets that same saved value.
    static const std::string path = qEnvironmentVariable("PATH").toStdString();
    return path;
}

}  // namespace

// original_path_ is read here, before the body below overwrites PATH.
UiProfile::UiProfile() : dir_(std::make_unique<TempDir>("qm-ui")), original_path_(machine_path()) {
    const auto set = [this](const char* name, const fs::path& value) {
        // The directory is created before the variable is set, so each variable names a folder
        // that exists.
        fs::create_directories(value);
        env_.push_back(std::make_unique<ScopedEnv>(name, value.string()));
    };
    set("HOME", home());
    set("APPDATA", home() / "AppData/Roaming");
    set("LOCALAPPDATA", home() / "AppData/Local");
    set("XDG_CONFIG_HOME", home() / ".config");
    set("XDG_DATA_HOME", home() / ".local/share");
    set("CODEX_HOME", home() / ".codex");
    set("XDG_RUNTIME_DIR", home() / "run");
    set("PATH", home() / "empty-bin");
    ::chmod((home() / "run").c_str(), 0700);
    // These are pushed with std::nullopt rather than a path, so whatever the machine had for them
    // is replaced for the test's lifetime.
    for (const char* name : {"QUENMORAL_CODEX_HOME", "CODEX_PLUS_CODEX_HOME", "CODEX_PLUS_PATH",
                             "CODEX_DESKTOP_PATH", "QUENMORAL_CODEX_API_KEY"}) {
        env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
}

UiProfile::~UiProfile() {
    // Restore in reverse order, then remove the folder.
    while (!env_.empty()) {
        // pop_back destroys the newest entry first, which gives the reverse order.
        env_.pop_back();
    }
}

fs::path UiProfile::config_path() const {
    return CONFIG_PATH();
}
fs::path UiProfile::audit_path() const {
    return DATA_DIR() / "audit.db";
}
fs::path UiProfile::codex_home() const {
    return home() / ".codex";
}

void UiProfile::write_config(const nlohmann::json& members) const {
    fs::create_directories(config_path().parent_path());
    // dump(2) writes the JSON indented by two spaces.
    write_text(config_path(), members.dump(2));
}

nlohmann::json UiProfile::read_config() const {
    // With exceptions turned off, a missing or malformed file gives a discarded value instead of
    // throwing.
    return nlohmann::json::parse(read_text(config_path()), nullptr, false);
}

MessageBoxes::MessageBoxes(bool keep_pictures) {
    // Every box is recorded before it is answered. If the box has no button matching answer_,
    // nothing is clicked.
    app::set_message_box_hook([this, keep_pictures](QMessageBox& box) {
        RecordedBox record;
        record.icon = box.icon();
        record.title = box.windowTitle();
        record.text = box.text();
        record.text_format = box.textFormat();
        record.buttons = int(box.standardButtons());
        for (QAbstractButton* button : box.buttons()) {
            record.button_texts << button->text();
        }
        if (keep_pictures) {
            // Polishing and resizing first makes the picture show the laid-out box rather than its
            // geometry before it was shown.
            box.ensurePolished();
            box.adjustSize();
            record.picture = box.grab().toImage();
        }
        boxes_.push_back(std::move(record));
        if (QAbstractButton* button =
                box.button(static_cast<QMessageBox::StandardButton>(answer_))) {
            button->click();
        }
    });
}

MessageBoxes::~MessageBoxes() {
    app::set_message_box_hook({});
}

FileChoices::FileChoices() {
    app::set_file_dialog_hook([this](QFileDialog& dialog) {
        RecordedFileDialog record;
        record.title = dialog.windowTitle();
        record.directory = dialog.directory().absolutePath();
        record.name_filters = dialog.nameFilters();
        record.accept_mode = dialog.acceptMode();
        record.proposed = dialog.selectedFiles();
        dialogs_.push_back(std::move(record));
        // Answers are used first in, first out. With answers {a, b}, three dialogs get a, b and
        // then an empty string.
        if (answers_.empty()) {
            return QString();
        }
        const QString answer = answers_.front();
        answers_.erase(answers_.begin());
        return answer;
    });
}

FileChoices::~FileChoices() {
    app::set_file_dialog_hook({});
}

OpenedAddresses::OpenedAddresses() {
    app::set_browser_hook([this](const QUrl& address) { addresses_.push_back(address); });
}

OpenedAddresses::~OpenedAddresses() {
    app::set_browser_hook({});
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    // The millisecond count is narrowed to int for qWaitFor.
    return QTest::qWaitFor(done, static_cast<int>(timeout.count()));
}

bool show_window(app::MainWindow& window, std::chrono::milliseconds timeout) {
    window.show();
    // Each wait gets the full timeout, so together they can take up to twice that long.
    if (!QTest::qWaitForWindowExposed(&window, static_cast<int>(timeout.count()))) {
        return false;
    }
    return wait_until([&] { return window.runtime_status_shown(); }, timeout);
}

bool event_loop_passed(std::chrono::milliseconds timeout) {
    // Posted events of one priority run in the order they were posted, so once the marker
    // has run so has everything queued before it; qWaitFor also sends deferred deletions.
    auto ran = std::make_shared<bool>(false);
    // The flag is shared so it outlives this call if the wait runs out of time and the queued
    // lambda runs later.
    QMetaObject::invokeMethod(
        qApp, [ran] { *ran = true; }, Qt::QueuedConnection);
    return wait_until([ran] { return *ran; }, timeout);
}

bool thread_named(const std::string& name) {
    std::error_code error;
    // With the error_code overload, an unreadable /proc/self/task yields no entries, so the result
    // is false.
    for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
        std::string comm = read_text(task.path() / "comm");
        while (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        // Linux keeps at most 15 characters of a thread name in comm, so the wanted name is cut to
        // match. For example, "qm-background-saver" is compared as "qm-background-s".
        if (comm == name.substr(0, 15)) {
            return true;
        }
    }
    return false;
}

QImage settled_picture(QWidget* window, std::chrono::milliseconds timeout) {
    QImage previous;
    QImage current;
    const bool settled = wait_until(
        [&] {
            previous = current;
            current = window->screen()->grabWindow(window->winId()).toImage();
            // The first pass always fails because previous is still null, so at least two grabs
            // are needed. The picture counts as settled when two grabs in a row are equal.
            return !previous.isNull() && current == previous;
        },
        timeout);
    // A null image means the picture never settled before the timeout.
    return settled ? current : QImage();
}

QListWidget* task_list(const app::MainWindow& window) {
    return window.recent_tasks()->list();
}

QString row_text(const app::MainWindow& window, int row) {
    QListWidgetItem* item = task_list(window)->item(row);
    return item ? item->text() : QString();
}

std::vector<QString> row_texts(const app::MainWindow& window) {
    std::vector<QString> rows;
    for (int i = 0; i < task_list(window)->count(); ++i) {
        rows.push_back(task_list(window)->item(i)->text());
    }
    return rows;
}

void double_click_row(const app::MainWindow& window, int row) {
    QListWidget* list = task_list(window);
    const QRect rect = list->visualItemRect(list->item(row));
    // A widget double click in Qt Test is the second click alone; the view wants the first.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, rect.center());
}

QColor drawn_colour(QWidget* widget, QPoint point) {
    const QImage image = widget->grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    // The grab is in device pixels, so the logical point is scaled. At ratio 2, point (10, 5)
    // reads pixel (20, 10).
    return image.pixelColor(QPoint(int(point.x() * ratio), int(point.y() * ratio)));
}

std::vector<std::string> audit_messages(const fs::path& audit_db, const std::string& category) {
    AuditStore store(audit_db);
    std::vector<std::string> messages;
    // Only the events that recent(10000) returns are searched, in the order it gives them.
    for (const AuditEvent& event : store.recent(10000)) {
        if (event.category == category) {
            messages.push_back(event.message);
        }
    }
    return messages;
}

void WindowTest::open_window(const nlohmann::json& settings) {
    // The config is written before the window is built, so the window starts with these settings.
    profile->write_config(settings);
    open_window();
}

ChatPlatform quiet_chat_platform() {
    ChatPlatform platform;
    platform.desktop = platform::fake::FakeChatDesktop::create()->desktop();
    return platform;
}

void WindowTest::open_window() {
    // Any earlier window is destroyed when this one replaces it.
    window = std::make_unique<TestWindow>(chat_platform);
    QVERIFY(show_window(*window));
}

void WindowTest::init() {
    profile = std::make_unique<UiProfile>();
    boxes = std::make_unique<MessageBoxes>(keep_box_pictures);
    set_up();
}

void WindowTest::cleanup() {
    tear_down();
    // The window goes before the recorders and the profile, so while it is destroyed the box hook
    // and the profile's environment are still in place.
    window.reset();
    boxes.reset();
    profile.reset();
}

namespace {

// A crash in CI leaves only Qt Test's "Received signal" line; the stack says where. Qt Test
// hands a fatal signal on to the handler it found once it has printed its line.
void print_stack_and_die(int signal_number) {
    void* frames[64];
    // At most 64 frames are captured.
    const int count = backtrace(frames, 64);
    const char heading[] = "=== stack of the crashed thread ===\n";
    // write is used here instead of stdio buffers, and sizeof minus one leaves out the terminating
    // zero.
    [[maybe_unused]] const auto written = write(STDERR_FILENO, heading, sizeof heading - 1);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    // Restoring the default action and raising again ends the process with the same signal.
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

}  // namespace

void prepare_ui_platform() {
    // The offscreen platform is chosen only when QT_QPA_PLATFORM is unset or empty, so a value
    // from outside wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // The first call loads the unwinder, which must not happen inside a signal handler.
    void* frame = nullptr;
    backtrace(&frame, 1);
    for (int signal_number : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
        std::signal(signal_number, print_stack_and_die);
    }
    // The window's faces as the program chooses them.
    app::draw_bold_from_regular_faces();
}

}  // namespace qm::test
