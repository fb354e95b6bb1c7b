#pragma once

// What every win32 backend needs: UTF-8 at the interface, UTF-16 toward the system, handles and
// keys that close themselves, and the system's own wording of an error.

#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace qm::platform::win32 {

// UTF-16 for the wide-character API. Throws std::invalid_argument for text that is not UTF-8.
std::wstring widen(std::string_view utf8);

// UTF-8 for the interface; a lone surrogate becomes U+FFFD.
std::string narrow(std::wstring_view wide);

// The system's sentence for an error code, in the user's language.
std::string system_message(DWORD error);

// "The system cannot find the file specified: 'C:\path'".
std::string system_message(DWORD error, const std::filesystem::path& subject);

// Owns one kernel handle (either null or INVALID_HANDLE_VALUE means none).
class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    explicit operator bool() const { return valid(); }
    HANDLE release() { return std::exchange(handle_, nullptr); }

    void reset(HANDLE handle = nullptr) {
        const HANDLE old = std::exchange(handle_, handle);
        if (old != nullptr && old != INVALID_HANDLE_VALUE) {
            const DWORD saved = ::GetLastError();
            ::CloseHandle(old);
            ::SetLastError(saved);
        }
    }

  private:
    HANDLE handle_ = nullptr;
};

// Owns one open registry key.
class RegistryKey {
  public:
    RegistryKey() = default;
    ~RegistryKey() {
        if (key_ != nullptr) {
            ::RegCloseKey(key_);
        }
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    HKEY get() const { return key_; }
    HKEY* out() { return &key_; }

  private:
    HKEY key_ = nullptr;
};

// Whether two names are the same ignoring letter case, as the system compares file and
// registry names (every script's letters, not only Latin ones).
bool equal_ignoring_case(std::wstring_view a, std::wstring_view b);

// The full path of a process's executable (the handle needs the limited query right); "" when
// the system does not tell.
std::string process_image_path(HANDLE process);

// Reads a variable of this process's environment block (which the C runtime's copy may not
// follow) into `value`; false when it is unset.
bool read_environment(const wchar_t* name, std::wstring& value);

}  // namespace qm::platform::win32
