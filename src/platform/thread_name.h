#pragma once

namespace qm::platform {

// Names the calling thread for debuggers and process listings; the system may cut the name
// (Linux keeps 15 bytes). Does nothing where names are not supported.
void set_current_thread_name(const char* name);

}  // namespace qm::platform
