#pragma once

#if defined(__linux__)
#include <pthread.h>
#endif

namespace qm::platform {

// Names the calling thread for debuggers and process listings (at most 15 bytes on Linux).
inline void name_current_thread(const char* name) {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), name);
#else
    (void)name;
#endif
}

}  // namespace qm::platform
