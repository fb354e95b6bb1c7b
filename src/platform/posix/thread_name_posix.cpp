#include "platform/thread_name.h"

#include <pthread.h>

#include <cstring>
#include <string>

namespace qm::platform {

void set_current_thread_name(const char* name) {
#if defined(__linux__)
    // Longer names are refused outright, so cut them to what the kernel keeps.
    pthread_setname_np(pthread_self(), std::string(name, strnlen(name, 15)).c_str());
#else
    (void)name;
#endif
}

}  // namespace qm::platform
