#pragma once

#include <string>

namespace qm::platform {

// Sets the identity under which the system groups the program's windows and taskbar entries
// (Windows' application user model id). False when the system refused it. Systems that group
// windows by the program's desktop entry instead (set by the window toolkit) ignore it.
bool set_app_identity(const std::string& id);

}  // namespace qm::platform
