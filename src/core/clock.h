#pragma once

#include <string>

namespace qm {

// Local time to whole seconds, without fraction or zone: 2025-03-01T09:05:07.
std::string local_timestamp();

}  // namespace qm
