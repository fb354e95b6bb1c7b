#include "platform/autostart.h"

#include <windows.h>

#include <stdexcept>

#include "platform/utf8_path.h"
#include "platform/win32/win32_util.h"

// Logon programs are values of the current user's Run key.
namespace qm::platform {
namespace {

constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

[[noreturn]] void fail(LSTATUS status) {
    throw std::runtime_error(win32::system_message(static_cast<DWORD>(status)) +
                             ": 'HKEY_CURRENT_USER\\" + win32::narrow(RUN_KEY) + "'");
}

std::wstring value_name(const std::string& name) {
    // An empty name would be the key's default value, which is no entry of ours.
    if (name.empty()) {
        throw std::invalid_argument("invalid autostart entry name");
    }
    return win32::widen(name);
}

}  // namespace

std::filesystem::path current_executable() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            throw std::runtime_error(win32::system_message(::GetLastError()));
        }
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path);
        }
        path.resize(path.size() * 2);
    }
}

std::string quoted_command(const std::filesystem::path& executable) {
    // Windows paths hold no quotes, so the quotes alone keep the blanks in.
    return "\"" + path_to_utf8(executable) + "\"";
}

void set_autostart_entry(const std::string& name, const std::string& command) {
    const std::wstring value = value_name(name);
    const std::wstring data = win32::widen(command);
    win32::RegistryKey key;
    LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, nullptr, 0, KEY_SET_VALUE,
                                       nullptr, key.out(), nullptr);
    if (status != ERROR_SUCCESS) {
        fail(status);
    }
    status = ::RegSetValueExW(key.get(), value.c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(data.c_str()),
                              static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) {
        fail(status);
    }
}

void remove_autostart_entry(const std::string& name) {
    const std::wstring value = value_name(name);
    win32::RegistryKey key;
    LSTATUS status = ::RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_SET_VALUE, key.out());
    if (status == ERROR_FILE_NOT_FOUND) {
        return;
    }
    if (status != ERROR_SUCCESS) {
        fail(status);
    }
    status = ::RegDeleteValueW(key.get(), value.c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        fail(status);
    }
}

bool autostart_entry_exists(const std::string& name) {
    const std::wstring value = value_name(name);
    win32::RegistryKey key;
    LSTATUS status = ::RegOpenKeyExW(HKEY_CURRENT_USER, RUN_KEY, 0, KEY_QUERY_VALUE, key.out());
    if (status == ERROR_FILE_NOT_FOUND) {
        return false;
    }
    if (status != ERROR_SUCCESS) {
        fail(status);
    }
    // Whatever the value holds, and of whatever type: it is there.
    status = ::RegQueryValueExW(key.get(), value.c_str(), nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_FILE_NOT_FOUND) {
        return false;
    }
    if (status != ERROR_SUCCESS) {
        fail(status);
    }
    return true;
}

}  // namespace qm::platform
