/*
 * Starts Winsock 2.2 on the first call only, from any thread, and afterwards returns that one
 * attempt's outcome.
 */
#include "platform/win32/winsock.h"

#include <mutex>

namespace qm::platform::win32 {

bool winsock_ready() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        WSADATA data{};
        ready = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    });
    return ready;
}

}  // namespace qm::platform::win32
