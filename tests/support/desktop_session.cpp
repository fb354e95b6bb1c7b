/*
 * Starts and ends a private desktop for UI tests: an Xvfb server, a D-Bus session bus and the
 * accessibility bus. Each runs as a child process, and the code reads its output until the process
 * reports its display or address. ScopedEnv members point this process's DISPLAY and
 * DBUS_SESSION_BUS_ADDRESS at them while the session lives. FakeChatProgram runs the fake chat
 * window on that desktop and sends it JSON commands through a FIFO. A reader thread collects the
 * program's JSON reports and wakes waiting test calls through one condition variable.
 */
#include "support/desktop_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace qm::test {

namespace {

// Looks the program up with platform::find_executable and throws, with an install hint, when it is
// not found.
std::filesystem::path required_program(const std::string& name) {
    if (auto found = platform::find_executable(name)) {
        return *found;
    }
    throw std::runtime_error(name + " is missing (bash scripts/bootstrap installs it)");
}

// Returns the first of two known locations that exists, and throws if neither does.
std::filesystem::path accessibility_bus_launcher() {
    for (const char* path :
         {"/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher"}) {
        if (std::filesystem::exists(path)) {
            return path;
        }
    }
    throw std::runtime_error("at-spi-bus-launcher is missing (package at-spi2-core)");
}

std::unique_ptr<platform::ChildProcess> launch(const std::filesystem::path& program,
                                               std::vector<std::string> arguments,
                                               platform::Environment environment) {
    return platform::ChildProcess::start({.executable = program,
                                          .arguments = std::move(arguments),
                                          .environment = std::move(environment)});
}

}  // namespace

// A function-local static is built once, on first call, and destroyed at exit. If the constructor
// throws, the static counts as not yet initialized, so the next call tries again.
DesktopSession& DesktopSession::shared() {
    static DesktopSession session;
    return session;
}

DesktopSession::DesktopSession() {
    // The server writes its display number once it accepts connections.
    xvfb_ = launch(required_program("Xvfb"),
                   {"-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                    // A server that resets when its last client leaves refuses connections
                    // meanwhile and forgets the accessibility bus address on its root window.
                    "-noreset"},
                   platform::current_environment());
    // Skips every line that is empty or holds anything but digits. The loop ends on the first bare
    // number or when the output closes. For example, a line "99" gives the display ":99".
    std::string line;
    while (xvfb_->read_line(line) &&
           (line.empty() || line.find_first_not_of("0123456789") != std::string::npos)) {
    }
    // Checked again because the loop also stops at end of output, leaving line holding the last
    // non-number read.
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) {
        throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + line;
    display_env_.emplace("DISPLAY", display_);
    // The test's own desktop is an X session, whatever session runs the tests.
    wayland_env_.emplace("WAYLAND_DISPLAY", std::nullopt);

    session_bus_ = launch(required_program("dbus-daemon"),
                          {"--session", "--nofork", "--nosyslog", "--print-address=1"},
                          platform::current_environment());
    // With --print-address=1 the daemon writes its address to stdout, and lines are read until one
    // begins with "unix:".
    while (session_bus_->read_line(line) && !line.starts_with("unix:")) {
    }
    if (!line.starts_with("unix:")) {
        throw std::runtime_error("dbus-daemon did not start");
    }
    bus_address_ = line;
    bus_env_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_address_);
    at_spi_env_.emplace("AT_SPI_BUS_ADDRESS", std::nullopt);

    // current_environment() is read after bus_env_ is set, so the launcher and gdbus both get the
    // new session bus address.
    accessibility_bus_ = launch(accessibility_bus_launcher(), {"--launch-immediately"},
                                platform::current_environment());
    // gdbus waits for the name itself and gives up after its own time-out.
    auto waiter =
        launch(required_program("gdbus"), {"wait", "--session", "--timeout", "30", "org.a11y.Bus"},
               platform::current_environment());
    if (waiter->wait() != 0) {
        throw std::runtime_error("the accessibility bus did not start");
    }
}

DesktopSession::~DesktopSession() {
    for (auto* child : {&accessibility_bus_, &session_bus_, &xvfb_}) {
        if (*child) {
            (*child)->terminate();
            (*child)->wait();
        }
    }
}

// Builds the child's environment from the stored display and bus address. It drops WAYLAND_DISPLAY
// so that Qt programs shown here use the X server.
platform::Environment DesktopSession::environment() const {
    platform::Environment environment = platform::current_environment();
    environment["DISPLAY"] = display_;
    environment["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    environment.erase("WAYLAND_DISPLAY");
    return environment;
}

FakeChatProgram::FakeChatProgram(const DesktopSession& session, const std::string& program,
                                 const std::string& title, const std::string& layout)
    : folder_("qm-fake-chat") {
    const std::filesystem::path fifo = folder_ / "commands";
    // mkfifo fails, for example, if the path already exists, and any failure aborts construction.
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
        throw std::runtime_error("mkfifo failed");
    }
    // Read-write, so opening does not wait for the program to open its end.
    fifo_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    if (fifo_ < 0) {
        throw std::runtime_error("cannot open the command FIFO");
    }
    platform::Environment environment = session.environment();
    environment["QT_QPA_PLATFORM"] = "xcb";
    // Gives the program its own runtime directory inside folder_.
    environment["XDG_RUNTIME_DIR"] = folder_.path().string();
    // The program reads the accessibility switch only at start; a screen reader would set it
    // on the bus before, here the program is told directly. (Not a literal: GCC 12 at -O3
    // reports a false -Wrestrict for it.)
    environment["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = std::string(1, '1');
    child_ = launch(fake_program_dir("chat") / program,
                    {"--chat-title", title, "--layout", layout, "--commands", fifo.string()},
                    std::move(environment));
    // The reader thread starts only after child_ is set, because read_reports reads child_'s
    // output.
    reader_ = std::thread([this] { read_reports(); });
    std::unique_lock lock(mutex_);
    // Fails when 30 s pass, or when the program ends before it reports ready. For example, if the
    // program crashes at start, read_line returns false and ended_ becomes true while ready_ stays
    // false, so this throws.
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return ready_ || ended_; }) ||
        !ready_) {
        // The lock is dropped before quit because quit joins the reader, which needs mutex_ to
        // record reports; holding it here would deadlock.
        lock.unlock();
        // A throwing constructor runs no destructor, so quit must stop the child and join the
        // thread here; destroying a joinable std::thread calls std::terminate.
        quit();
        throw std::runtime_error("the fake chat window did not start");
    }
}

FakeChatProgram::~FakeChatProgram() {
    quit();
    if (fifo_ >= 0) {
        ::close(fifo_);
    }
}

// Terminating and waiting for the child ends its output, so read_line in the reader returns false
// and the join can finish.
void FakeChatProgram::quit() {
    if (child_) {
        child_->terminate();
        child_->wait();
    }
    if (reader_.joinable()) {
        reader_.join();
    }
}

long FakeChatProgram::pid() const {
    return child_->pid();
}

void FakeChatProgram::command(const std::string& json_line) {
    const std::string line = json_line + "\n";
    // Anything short of the full line, including -1 on error, throws.
    if (::write(fifo_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        throw std::runtime_error("cannot write to the fake chat window");
    }
}

void FakeChatProgram::add_message(const std::string& text) {
    command(nlohmann::json{{"add", text}}.dump());
}

// Notes how many clipboard reports exist before sending, so only a report that arrives after this
// command ends the wait. Commands pass through one FIFO in order, so that report also shows every
// earlier command was handled; sync relies on this.
std::string FakeChatProgram::clipboard(std::chrono::milliseconds timeout) {
    std::size_t before = 0;
    {
        std::lock_guard lock(mutex_);
        before = clipboard_reports_.size();
    }
    command(R"({"clipboard": true})");
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return clipboard_reports_.size() > before; })) {
        throw std::runtime_error("the fake chat window did not report its clipboard");
    }
    return clipboard_reports_.back();
}

std::vector<FakeChatProgram::Sent> FakeChatProgram::sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
}

bool FakeChatProgram::wait_for_sent(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return sent_.size() >= count; });
}

void FakeChatProgram::read_reports() {
    std::string line;
    while (child_->read_line(line)) {
        // Qt's own messages share the pipe; they go on to the test's output.
        const auto report = nlohmann::json::parse(line, nullptr, false);
        if (!report.is_object() || !report.contains("event")) {
            std::fprintf(stderr, "fake chat window: %s\n", line.c_str());
            continue;
        }
        const std::string event = report.value("event", "");
        {
            std::lock_guard lock(mutex_);
            // Unknown events are ignored, but waiters are still notified.
            if (event == "ready") {
                ready_ = true;
            } else if (event == "sent") {
                sent_.push_back({report.value("text", ""), report.value("clipboard", "")});
            } else if (event == "clipboard") {
                clipboard_reports_.push_back(report.value("text", ""));
            }
        }
        changed_.notify_all();
    }
    {
        std::lock_guard lock(mutex_);
        // ended_ lets the constructor's wait stop early when the program exits before reporting
        // ready.
        ended_ = true;
    }
    changed_.notify_all();
}

}  // namespace qm::test
