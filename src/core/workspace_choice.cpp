#include "core/workspace_choice.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/security.h"
#include "core/text.h"
#include "platform/paths.h"
#include "platform/utf8_path.h"

namespace qm {

bool allow_workspace(std::vector<std::string>& allowed, const std::string& folder) {
    const std::optional<std::string> wanted = normalize_workspace(folder);
    const bool present = std::any_of(allowed.begin(), allowed.end(), [&](const auto& entry) {
        return entry == folder || (wanted && normalize_workspace(entry) == wanted);
    });
    if (!present) {
        allowed.push_back(folder);
    }
    return !present;
}

std::optional<std::string> create_default_workspace(const AppSettings& settings) {
    const std::filesystem::path documents = platform::documents_dir();
    {
        auto lock = settings.lock();
        if (settings.workspace != platform::path_to_utf8(documents)) {
            return std::nullopt;
        }
    }
    std::error_code error;
    // Whatever is there, even a link to nowhere, is the user's and stays as it is.
    if (std::filesystem::symlink_status(documents, error).type() !=
        std::filesystem::file_type::not_found) {
        return std::nullopt;
    }
    if (!std::filesystem::create_directory(documents, error) && error) {
        return "无法创建文档文件夹 " + text::sanitize_utf8(platform::path_to_utf8(documents)) +
               "：" + error.message();
    }
    return std::nullopt;
}

WorkspaceChoice choose_workspace(AppSettings& settings, std::string_view selected) {
    const std::optional<std::string> resolved = normalize_workspace(selected);
    if (!resolved) {
        throw std::invalid_argument(std::string(INVALID_WORKSPACE_MESSAGE));
    }
    WorkspaceChoice choice;
    choice.workspace = *resolved;
    auto lock = settings.lock();
    settings.workspace = *resolved;
    allow_workspace(settings.allowed_workspaces, *resolved);
    try {
        settings.save();
    } catch (const std::exception& error) {
        choice.save_error = error.what();
    }
    return choice;
}

}  // namespace qm
