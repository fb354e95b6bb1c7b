#pragma once

// Synthetic mouse clicks and key strokes, as if the user made them.

#include "platform/desktop_windows.h"

namespace qm::platform {

enum class Key { control, v, enter };

class InputDevice {
  public:
    virtual ~InputDevice() = default;

    // A left click at a screen point. Like a real click, it makes the window under the point
    // the one that receives the keys. Throws std::runtime_error.
    virtual void click(ScreenPoint point) = 0;

    virtual void press(Key key) = 0;
    virtual void release(Key key) = 0;
};

}  // namespace qm::platform
