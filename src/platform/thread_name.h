#pragma once

namespace qm::platform {

// Names the calling thread for debuggers and process listings. Systems limit the length (15
// bytes on Linux); a longer name is cut there. Silently does nothing where names are unknown.
void set_current_thread_name(const char* name);

}  // namespace qm::platform
