#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace qm::platform {

// Install folders of the programs that the system's list of installed programs names
// `display_name` (compared ignoring case), in the order the system lists them. Entries
// that cannot be read are skipped; systems without such a list give none.
std::vector<std::filesystem::path> installed_program_locations(std::string_view display_name);

}  // namespace qm::platform
