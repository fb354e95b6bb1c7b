#include "platform/thread_name.h"

#include <pthread.h>

#include <cstring>

namespace qm::platform {

void set_current_thread_name(const char* name) {
#if defined(__linux__)
    // Linux refuses names of 16 bytes or more instead of cutting them.
    char cut[16] = {};
    std::strncpy(cut, name, sizeof cut - 1);
    pthread_setname_np(pthread_self(), cut);
#else
    (void)name;
#endif
}

}  // namespace qm::platform
