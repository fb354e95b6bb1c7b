#include "support/win32_test_support.h"

#include <windows.h>

#include <thread>

#include "support/test_env.h"

namespace qm::test {

std::filesystem::path win32_program(const std::string& file_name) {
    return fake_program_dir("") / file_name;
}

bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    // Only Wine's ntdll exports this name, so its presence marks Wine.
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Checks first, then every 20 ms; once the deadline has passed it checks once more, so a condition
// that turned true during the last sleep still counts. A zero timeout checks twice.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

UniqueFile open_for_reading(const std::filesystem::path& path, DWORD share) {
    // A failed open holds INVALID_HANDLE_VALUE, which UniqueFile reports as false and never
    // closes.
    return UniqueFile(
        ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr));
}

// Two digits per byte, high half first: the byte 0xA5 gives "a5".
std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

}  // namespace qm::test
