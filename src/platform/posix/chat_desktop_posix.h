#pragma once

// The chat channels' desktop on X11: EWMH window lookup with the X server's record of each
// window's process, XTest input, xcb capture, our own CLIPBOARD owner, AT-SPI 2 elements.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/desktop_windows.h"
#include "platform/input.h"
#include "platform/posix/x11_connection.h"
#include "platform/window_capture.h"

namespace qm::platform::posix {

class X11Windows final : public DesktopWindows {
  public:
    explicit X11Windows(std::shared_ptr<x11::Display> display) : display_(std::move(display)) {}
    std::optional<DesktopWindow> find_window(std::string_view title) override;
    void bring_to_front(const DesktopWindow& window) override;

  private:
    std::shared_ptr<x11::Display> display_;
};

class X11Capture final : public WindowCapture {
  public:
    explicit X11Capture(std::shared_ptr<x11::Display> display) : display_(std::move(display)) {}
    RgbImage capture(const DesktopWindow& window) override;

  private:
    std::shared_ptr<x11::Display> display_;
};

class XTestInput final : public InputDevice {
  public:
    explicit XTestInput(std::shared_ptr<x11::Display> display) : display_(std::move(display)) {}
    void click(ScreenPoint point) override;
    void press(Key key) override;
    void release(Key key) override;

  private:
    void key_event(Key key, bool down);
    std::shared_ptr<x11::Display> display_;
};

// Owns the CLIPBOARD selection on a connection of its own and answers other programs' requests
// for it on a small thread, until another program takes the selection. The thread ends with
// this object and never outlives it.
class X11Clipboard final : public Clipboard {
  public:
    X11Clipboard();
    ~X11Clipboard() override;
    void set_text(std::string_view text) override;

  private:
    struct Owner;
    std::mutex mutex_;
    std::unique_ptr<Owner> owner_;
};

// libatspi keeps one connection per process and is not thread-safe: every instance goes
// through one process-wide lock.
class AtspiTree final : public AccessibilityTree {
  public:
    std::vector<AccessibleText> text_elements(const DesktopWindow& window) override;
    std::optional<ScreenRect> edit_control(const DesktopWindow& window) override;
};

// The executable file name of a process; "" when it cannot be read.
std::string process_executable_name(long pid);

}  // namespace qm::platform::posix
