#pragma once

namespace qm::platform {

// Keeps the system from sleeping while enabled. Silently does nothing where the
// system offers no way to do so.
void set_system_awake(bool enabled);

// True while a sleep inhibitor is held (for diagnostics and tests).
bool system_awake_held();

}  // namespace qm::platform
