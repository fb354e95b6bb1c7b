#include "core/security.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/text.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Enough for any real chain of links; a loop stops here instead of recursing forever.
constexpr int MAX_LINK_HOPS = 40;

// Backslash separates names only on Windows; elsewhere it may be part of a name.
bool is_separator(char c) {
    return c == '/' || static_cast<fs::path::value_type>(c) == fs::path::preferred_separator;
}

// Leading tilde and relative paths, the way the user meant them. nullopt when the text can name
// no folder at all.
std::optional<fs::path> absolute_path(std::string_view raw) {
    // Empty text would otherwise stand for whatever the current folder happens to be. The
    // operating system stops reading at a NUL, so what it opened would not be what was checked.
    if (raw.empty() || raw.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    fs::path path;
    if (raw[0] == '~' && (raw.size() == 1 || is_separator(raw[1]))) {
        path = platform::home_dir() /
               platform::utf8_to_path(raw.substr(std::min<std::size_t>(2, raw.size())));
    } else {
        path = platform::utf8_to_path(raw);
    }
    path.make_preferred();
    if (!path.is_absolute()) {
        std::error_code error;
        const fs::path current = fs::current_path(error);
        if (error) {
            return std::nullopt;
        }
        path = current / path;
    }
    return path;
}

// Walks the path one name at a time. While the walked part exists it is kept free of links, so
// `..` steps to the real parent, as the operating system would; once a name does not exist the
// rest is appended as written (`..` there can only undo those unresolved names). nullopt for a
// link loop or a link that cannot be read.
std::optional<fs::path> resolve_links(const fs::path& absolute, int& hops) {
    fs::path result = absolute.root_path();
    for (const fs::path& part : absolute.relative_path()) {
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            result = result.parent_path();
            continue;
        }
        fs::path next = result / part;
        std::error_code error;
        const fs::file_status status = fs::symlink_status(next, error);
        if (!error && fs::is_symlink(status)) {
            if (++hops > MAX_LINK_HOPS) {
                return std::nullopt;
            }
            fs::path target = fs::read_symlink(next, error);
            if (error) {
                return std::nullopt;
            }
            // A dangling link is followed too: its target is where a folder made there would be.
            std::optional<fs::path> resolved =
                resolve_links(target.is_absolute() ? target : result / target, hops);
            if (!resolved) {
                return std::nullopt;
            }
            result = std::move(*resolved);
            continue;
        }
        result = std::move(next);
    }
    return result;
}

std::optional<fs::path> normalised_path(std::string_view raw) {
    const std::optional<fs::path> absolute = absolute_path(raw);
    if (!absolute) {
        return std::nullopt;
    }
    int hops = 0;
    return resolve_links(*absolute, hops);
}

std::optional<std::vector<std::string>> normalised_components(std::string_view raw,
                                                              PathCase path_case) {
    const std::optional<fs::path> resolved = normalised_path(raw);
    if (!resolved) {
        return std::nullopt;
    }
    std::vector<std::string> components;
    for (const fs::path& part : *resolved) {
        std::string name = platform::path_to_utf8(part);
        if (name.empty()) {
            continue;
        }
        // Only Latin letters are folded: a name that differs elsewhere is refused, never
        // wrongly admitted.
        components.push_back(path_case == PathCase::Insensitive ? text::to_lower_ascii(name)
                                                                : std::move(name));
    }
    return components;
}

bool is_same_or_below(const std::vector<std::string>& workspace,
                      const std::vector<std::string>& allowed) {
    return allowed.size() <= workspace.size() &&
           std::equal(allowed.begin(), allowed.end(), workspace.begin());
}

}  // namespace

PathCase native_path_case() {
    return platform::file_names_ignore_case() ? PathCase::Insensitive : PathCase::Sensitive;
}

std::optional<std::string> normalize_workspace(std::string_view workspace) {
    const std::optional<fs::path> resolved = normalised_path(workspace);
    if (!resolved) {
        return std::nullopt;
    }
    return platform::path_to_utf8(*resolved);
}

SafetyDecision validate_workspace(std::string_view workspace,
                                  const std::vector<std::string>& allowed_workspaces,
                                  PathCase path_case) {
    const SafetyDecision refused{false, std::string(WORKSPACE_NOT_ALLOWED_REASON)};
    const auto target = normalised_components(workspace, path_case);
    if (!target) {
        return refused;
    }
    for (const std::string& entry : allowed_workspaces) {
        const auto allowed = normalised_components(entry, path_case);
        if (allowed && is_same_or_below(*target, *allowed)) {
            return SafetyDecision{true, {}};
        }
    }
    return refused;
}

SafetyDecision inspect_remote_prompt(std::string_view prompt) {
    const std::string lowered = text::to_lower_ascii(prompt);
    for (const std::string_view term : HIGH_RISK_TERMS) {
        if (lowered.find(text::to_lower_ascii(term)) != std::string::npos) {
            return SafetyDecision{
                false, "检测到高风险操作“" + std::string(term) + "”，请在桌面端人工执行"};
        }
    }
    return SafetyDecision{true, {}};
}

}  // namespace qm
