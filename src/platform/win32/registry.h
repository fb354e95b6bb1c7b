#pragma once

// Reading registry values with their types checked.

#include <windows.h>

#include <optional>
#include <string>

namespace qm::platform::win32 {

// A text value (REG_SZ, or REG_EXPAND_SZ with its variables expanded); nullopt when the value is
// missing, of another type or unreadable.
std::optional<std::wstring> read_text_value(HKEY key, const wchar_t* name);

}  // namespace qm::platform::win32
