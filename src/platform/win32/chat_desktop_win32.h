#pragma once

// The chat channels' desktop on Windows: top-level windows with their owning process, UI
// Automation elements, GDI capture through PrintWindow, SendInput, the clipboard.

#include "platform/accessibility.h"
#include "platform/clipboard.h"
#include "platform/desktop_windows.h"
#include "platform/input.h"
#include "platform/window_capture.h"

namespace qm::platform::win32 {

class Win32Windows final : public DesktopWindows {
  public:
    std::optional<DesktopWindow> find_window(std::string_view title) override;
    void bring_to_front(const DesktopWindow& window) override;
};

// Every call makes its own UI Automation client on the calling thread (COM is set up for the
// thread when it is not yet), so the object may be used from any thread.
class UiaTree final : public AccessibilityTree {
  public:
    std::vector<AccessibleText> text_elements(const DesktopWindow& window) override;
    std::optional<ScreenRect> edit_control(const DesktopWindow& window) override;
};

class GdiCapture final : public WindowCapture {
  public:
    RgbImage capture(const DesktopWindow& window) override;
};

class SendInputDevice final : public InputDevice {
  public:
    void click(ScreenPoint point) override;
    void press(Key key) override;
    void release(Key key) override;
};

class Win32Clipboard final : public Clipboard {
  public:
    void set_text(std::string_view text) override;
};

}  // namespace qm::platform::win32
