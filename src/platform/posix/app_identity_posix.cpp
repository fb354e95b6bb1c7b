#include "platform/app_identity.h"

namespace qm::platform {

// The desktop entry names the program here; the window toolkit sets it.
bool set_app_identity(const std::string&) {
    return true;
}

}  // namespace qm::platform
