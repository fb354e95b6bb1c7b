#include "core/cloud_connector.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/security.h"
#include "core/text.h"
#include "platform/utf8_path.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

bool has_refused_character(std::string_view name) {
    return std::any_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 ||
               std::string_view(R"(<>:"/\|?*)").find(c) != std::string_view::npos;
    });
}

bool is_reserved_name(std::string_view name) {
    const std::string stem = text::to_lower_ascii(name.substr(0, name.find('.')));
    return std::any_of(
        WINDOWS_RESERVED_PROJECT_NAMES.begin(), WINDOWS_RESERVED_PROJECT_NAMES.end(),
        [&](std::string_view reserved) { return text::to_lower_ascii(reserved) == stem; });
}

// The usable project name, or a refusal.
std::string project_folder_name(std::optional<std::string_view> project_name) {
    const std::string raw = text::trim(project_name.value_or(""));
    std::string name = raw;
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        name.pop_back();
    }
    // A name that ended in a dot would lose it on Windows and name another folder.
    if (name.empty() || name != raw || name == "." || name == ".." || has_refused_character(name) ||
        is_reserved_name(name)) {
        throw std::invalid_argument(std::string(PROJECT_NAME_REFUSED));
    }
    return name;
}

bool is_container(const fs::path& folder) {
    const std::string name = text::to_lower_ascii(platform::path_to_utf8(folder.filename()));
    return std::find(PROJECT_CONTAINER_NAMES.begin(), PROJECT_CONTAINER_NAMES.end(), name) !=
           PROJECT_CONTAINER_NAMES.end();
}

}  // namespace

std::string _create_project_workspace(AppSettings& settings,
                                      std::optional<std::string_view> project_name) {
    const std::string name = project_folder_name(project_name);

    std::string workspace_setting;
    {
        auto lock = settings.lock();
        workspace_setting = settings.workspace;
    }
    const std::optional<std::string> workspace = normalize_workspace(workspace_setting);
    std::error_code error;
    if (!workspace || !fs::is_directory(platform::utf8_to_path(*workspace), error)) {
        throw std::runtime_error(std::string(PROJECT_LOCATION_UNAVAILABLE));
    }
    const fs::path current = platform::utf8_to_path(*workspace);
    const fs::path parent = is_container(current) ? current : current.parent_path();

    // Resolved like the workspace: a name that leads elsewhere (an existing link) is refused.
    const std::optional<std::string> resolved =
        normalize_workspace(platform::path_to_utf8(parent / platform::utf8_to_path(name)));
    if (!resolved || platform::utf8_to_path(*resolved).parent_path() != parent) {
        throw std::invalid_argument(std::string(PROJECT_NAME_UNSAFE));
    }
    const fs::path folder = platform::utf8_to_path(*resolved);
    if (fs::exists(fs::symlink_status(folder, error))) {
        throw std::invalid_argument(std::string(PROJECT_EXISTS));
    }
    // One level only: a parent that went missing is not made again.
    if (!fs::create_directory(folder, error)) {
        if (error) {
            throw std::runtime_error(error.message());
        }
        throw std::invalid_argument(std::string(PROJECT_EXISTS));  // made meanwhile
    }

    const std::string path = platform::path_to_utf8(folder);
    auto lock = settings.lock();
    auto& allowed = settings.allowed_workspaces;
    if (std::find(allowed.begin(), allowed.end(), path) == allowed.end()) {
        allowed.push_back(path);
    }
    settings.save();
    return path;
}

}  // namespace qm
