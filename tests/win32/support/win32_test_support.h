#pragma once

// What the win32 tests share: the stand-in programs, Wine's own limits, waiting on conditions.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace qm::test {

// A stand-in program or script from tests/win32/programs, by file name ("print_arguments.exe").
std::filesystem::path win32_program(const std::string& file_name);

// True when running under Wine rather than Windows (what Wine lacks then skips, saying so).
bool under_wine();

// Waits until `condition` holds or `timeout` has passed; its last answer.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A file handle that closes itself.
class UniqueFile {
  public:
    explicit UniqueFile(HANDLE handle) : handle_(handle) {}
    ~UniqueFile() {
        if (*this) {
            ::CloseHandle(handle_);
        }
    }
    UniqueFile(const UniqueFile&) = delete;
    UniqueFile& operator=(const UniqueFile&) = delete;
    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

  private:
    HANDLE handle_;
};

// The file opened for reading with the given sharing, as another program might hold it.
UniqueFile open_for_reading(const std::filesystem::path& path, DWORD share);

// Bytes as lower-case hexadecimal digits, as the stand-ins print what they receive.
std::string to_hex(const std::string& bytes);

}  // namespace qm::test
