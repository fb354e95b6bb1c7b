#pragma once

// A desktop of the test's own: an X server (Xvfb) with a D-Bus session bus and the
// accessibility bus, and the fake chat program shown on it. The variables DISPLAY and
// DBUS_SESSION_BUS_ADDRESS of this process point at them while the session lives.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/test_env.h"

namespace qm::test {

class DesktopSession {
  public:
    // The one session of this test process, started on first use and ended at exit:
    // libatspi connects to one accessibility bus per process and never to another.
    // Throws std::runtime_error when a part cannot be started.
    static DesktopSession& shared();

    DesktopSession();
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    const std::string& display() const { return display_; }
    // The environment for programs shown on this desktop.
    platform::Environment environment() const;

  private:
    std::unique_ptr<platform::ChildProcess> xvfb_;
    std::unique_ptr<platform::ChildProcess> session_bus_;
    std::unique_ptr<platform::ChildProcess> accessibility_bus_;
    std::string display_;
    std::string bus_address_;
    std::optional<ScopedEnv> display_env_;
    std::optional<ScopedEnv> wayland_env_;
    std::optional<ScopedEnv> bus_env_;
    std::optional<ScopedEnv> at_spi_env_;
};

// The fake chat window (tests/fakes/chat), run under the file name `program` ("qq", "wechat",
// or "fake_chat_window" for a program that is neither).
class FakeChatProgram {
  public:
    FakeChatProgram(const DesktopSession& session, const std::string& program,
                    const std::string& title, const std::string& layout);
    ~FakeChatProgram();
    FakeChatProgram(const FakeChatProgram&) = delete;
    FakeChatProgram& operator=(const FakeChatProgram&) = delete;

    void add_message(const std::string& text);
    // Returns once the program has handled every command sent before.
    void sync() { clipboard(); }
    // What the window's clipboard holds now, as the program reads it.
    std::string clipboard(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // What was sent from the input box (Enter), with the clipboard at that moment.
    struct Sent {
        std::string text;
        std::string clipboard;
    };
    std::vector<Sent> sent() const;
    bool wait_for_sent(std::size_t count, std::chrono::milliseconds timeout) const;
    // Ends the program; its window closes.
    void quit();
    long pid() const;

  private:
    void command(const std::string& json_line);
    void read_reports();

    TempDir folder_;
    std::unique_ptr<platform::ChildProcess> child_;
    int fifo_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool ready_ = false;
    bool ended_ = false;
    std::vector<Sent> sent_;
    std::vector<std::string> clipboard_reports_;
};

}  // namespace qm::test
