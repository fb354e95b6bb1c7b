#pragma once

// The accessible elements of a window (UI Automation on Windows, AT-SPI elsewhere): what the QQ
// channel reads its messages from and where it finds the input field.

#include <optional>
#include <string>
#include <vector>

#include "platform/desktop_windows.h"

namespace qm::platform {

struct AccessibleText {
    std::string text;  // as the program reports it, untrimmed
    ScreenRect bounds;
};

class AccessibilityTree {
  public:
    virtual ~AccessibilityTree() = default;

    // Every descendant of the window's accessible frame that shows static text (UI Automation
    // control type "Text"; AT-SPI labels and static text). Throws std::runtime_error when the
    // window's elements cannot be read.
    virtual std::vector<AccessibleText> text_elements(const DesktopWindow& window) = 0;

    // The screen rectangle of the window's editable text field (control type "Edit");
    // nullopt when it has none. Throws std::runtime_error when the elements cannot be read.
    virtual std::optional<ScreenRect> edit_control(const DesktopWindow& window) = 0;
};

}  // namespace qm::platform
