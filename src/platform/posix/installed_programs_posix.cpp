#include "platform/installed_programs.h"

namespace qm::platform {

// Package managers here keep no per-user list of install folders by display name.
std::vector<std::filesystem::path> installed_program_locations(std::string_view) {
    return {};
}

}  // namespace qm::platform
