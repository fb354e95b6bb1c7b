#include "core/windows_runtime.h"

#include "platform/power.h"

namespace qm {

void keep_awake(bool enabled) { platform::set_system_awake(enabled); }

}  // namespace qm
