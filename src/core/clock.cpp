/*
 * Formats the current local time with strftime as an ISO-like date and time.
 */
#include "core/clock.h"

#include <ctime>

#include "platform/system.h"

namespace qm {

std::string local_timestamp() {
    const std::tm local = platform::local_time(std::time(nullptr));
    // The 19 characters of the format plus the terminator fit easily.
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
    return buffer;
}

}  // namespace qm
