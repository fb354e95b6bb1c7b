#pragma once

// Names of the temporary files beside a file being replaced: "<name>.<8 hex digits>.tmp", one
// of its own for each write, so two programs saving the same file never share one.

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>

#include "platform/utf8_path.h"

namespace qm::platform::common {

inline constexpr std::size_t TEMPORARY_DIGITS = 8;

// A fresh name for a temporary of `target`, in its folder.
inline std::filesystem::path temporary_path(const std::filesystem::path& target) {
    static thread_local std::random_device random;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(random()));
    std::filesystem::path path = target;
    path += suffix;
    return path;
}

// Whether `name` is the file name of a temporary of the file named `target_name`.
inline bool is_temporary_of(const std::string& name, const std::string& target_name) {
    const std::size_t length = target_name.size() + 1 + TEMPORARY_DIGITS + 4;
    if (name.size() != length || name.compare(0, target_name.size(), target_name) != 0 ||
        name[target_name.size()] != '.' || !name.ends_with(".tmp")) {
        return false;
    }
    for (std::size_t i = target_name.size() + 1; i < target_name.size() + 1 + TEMPORARY_DIGITS;
         ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// Calls `visit` with the path of every temporary of `target` found in its folder (an unreadable
// folder has none).
template <typename Visit>
void for_each_temporary_of(const std::filesystem::path& target, Visit visit) {
    const std::string target_name = path_to_utf8(target.filename());
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        const std::filesystem::path candidate = it->path();
        if (is_temporary_of(path_to_utf8(candidate.filename()), target_name)) {
            visit(candidate);
        }
    }
}

}  // namespace qm::platform::common
