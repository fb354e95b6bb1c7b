#include "platform/app_identity.h"

#include <windows.h>

#include <shobjidl.h>

#include <stdexcept>

#include "platform/win32/win32_util.h"

namespace qm::platform {

bool set_app_identity(const std::string& id) {
    try {
        return SUCCEEDED(::SetCurrentProcessExplicitAppUserModelID(win32::widen(id).c_str()));
    } catch (const std::invalid_argument&) {
        return false;
    }
}

}  // namespace qm::platform
