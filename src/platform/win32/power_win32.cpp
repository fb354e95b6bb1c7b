#include "platform/power.h"

#include <windows.h>

#include <atomic>

namespace qm::platform {
namespace {

std::atomic<bool> held{false};

}  // namespace

void set_system_awake(bool enabled) {
    // The state belongs to the calling thread; the task worker turns it on and off itself.
    // Only sleep is held off: the display may still turn off.
    const EXECUTION_STATE previous =
        ::SetThreadExecutionState(enabled ? (ES_CONTINUOUS | ES_SYSTEM_REQUIRED) : ES_CONTINUOUS);
    held = enabled && previous != 0;
}

bool system_awake_held() {
    return held;
}

}  // namespace qm::platform
