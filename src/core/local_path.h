#pragma once

#include <filesystem>

namespace qm {

// A path the user gave: a leading "~" expanded to the home folder, made absolute, links
// resolved as far as the path exists.
std::filesystem::path resolve_user_path(const std::filesystem::path& given);

}  // namespace qm
