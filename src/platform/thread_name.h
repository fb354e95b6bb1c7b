#pragma once

// Names the calling thread, so a debugger or `top -H` shows which component it belongs to.

#if defined(__linux__)
#include <pthread.h>
#endif

namespace qm::platform {

inline void set_thread_name(const char* name) {
#if defined(__linux__)
    pthread_setname_np(pthread_self(), name);
#else
    (void)name;
#endif
}

}  // namespace qm::platform
