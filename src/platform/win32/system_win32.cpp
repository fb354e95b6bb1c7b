#include "platform/system.h"

namespace qm::platform {

bool is_windows() {
    return true;
}

bool file_names_ignore_case() {
    return true;
}

std::tm local_time(std::time_t time) {
    std::tm local{};
    ::localtime_s(&local, &time);
    return local;
}

}  // namespace qm::platform
