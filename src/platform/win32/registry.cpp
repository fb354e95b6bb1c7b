#include "platform/win32/registry.h"

#include <vector>

namespace qm::platform::win32 {

std::optional<std::wstring> read_text_value(HKEY key, const wchar_t* name) {
    std::vector<wchar_t> data(256);
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD type = 0;
        DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        const LSTATUS status = ::RegQueryValueExW(key, name, nullptr, &type,
                                                  reinterpret_cast<BYTE*>(data.data()), &size);
        if (status == ERROR_MORE_DATA) {
            data.resize(size / sizeof(wchar_t) + 2);
            continue;
        }
        if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) {
            return std::nullopt;
        }
        // Stored text need not end in NUL, and may end in several.
        std::wstring text(data.data(), size / sizeof(wchar_t));
        while (!text.empty() && text.back() == L'\0') {
            text.pop_back();
        }
        if (type == REG_SZ) {
            return text;
        }
        const DWORD length = ::ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
        if (length == 0) {
            return std::nullopt;
        }
        std::wstring expanded(length, L'\0');
        ::ExpandEnvironmentStringsW(text.c_str(), expanded.data(), length);
        expanded.resize(length - 1);
        return expanded;
    }
    return std::nullopt;
}

}  // namespace qm::platform::win32
