#include "platform/system.h"

namespace qm::platform {

bool is_windows() {
    return false;
}

bool file_names_ignore_case() {
    return false;
}

std::tm local_time(std::time_t time) {
    std::tm local{};
    localtime_r(&time, &local);
    return local;
}

}  // namespace qm::platform
