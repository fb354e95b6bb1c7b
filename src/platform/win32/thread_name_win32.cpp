#include "platform/thread_name.h"

#include <windows.h>

#include <stdexcept>

#include "platform/win32/win32_util.h"

namespace qm::platform {

void set_current_thread_name(const char* name) {
    // Looked up at run time: systems before Windows 10 1607 have no thread names.
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const SetDescription set_description =
        reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
            ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (set_description == nullptr || name == nullptr) {
        return;
    }
    try {
        set_description(::GetCurrentThread(), win32::widen(name).c_str());
    } catch (const std::invalid_argument&) {
    }
}

}  // namespace qm::platform
