#include "platform/installed_programs.h"

#include <windows.h>

#include "platform/win32/registry.h"
#include "platform/win32/win32_util.h"

namespace qm::platform {

std::vector<std::filesystem::path> installed_program_locations(std::string_view display_name) {
    struct UninstallKey {
        HKEY root;
        const wchar_t* path;
    };
    const UninstallKey keys[] = {
        {HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
        {HKEY_LOCAL_MACHINE, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
        {HKEY_LOCAL_MACHINE,
         L"Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall"},
    };
    std::wstring wanted;
    try {
        wanted = win32::widen(display_name);
    } catch (const std::invalid_argument&) {
        return {};
    }
    std::vector<std::filesystem::path> locations;
    for (const UninstallKey& uninstall : keys) {
        win32::RegistryKey key;
        if (::RegOpenKeyExW(uninstall.root, uninstall.path, 0, KEY_READ, key.out()) !=
            ERROR_SUCCESS) {
            continue;
        }
        for (DWORD index = 0;; ++index) {
            wchar_t name[256];  // the longest key name the registry allows, and its NUL
            DWORD length = 256;
            const LSTATUS status = ::RegEnumKeyExW(key.get(), index, name, &length, nullptr,
                                                   nullptr, nullptr, nullptr);
            if (status == ERROR_NO_MORE_ITEMS) {
                break;
            }
            if (status != ERROR_SUCCESS) {
                continue;
            }
            win32::RegistryKey program;
            if (::RegOpenKeyExW(key.get(), name, 0, KEY_QUERY_VALUE, program.out()) !=
                ERROR_SUCCESS) {
                continue;
            }
            const auto shown = win32::read_text_value(program.get(), L"DisplayName");
            if (!shown || !win32::equal_ignoring_case(*shown, wanted)) {
                continue;
            }
            // An empty location names no folder (joined with a file name it would name a file
            // in whatever folder we are in).
            const auto location = win32::read_text_value(program.get(), L"InstallLocation");
            if (location && !location->empty()) {
                locations.emplace_back(*location);
            }
        }
    }
    return locations;
}

}  // namespace qm::platform
