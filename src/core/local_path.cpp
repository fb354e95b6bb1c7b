/*
 * Turns a path from the user into an absolute, normalised one, expanding a leading home marker
 * first.
 */
#include "core/local_path.h"

#include <string>

#include "platform/paths.h"
#include "platform/utf8_path.h"

namespace qm {

std::filesystem::path resolve_user_path(const std::filesystem::path& given) {
    std::filesystem::path path = given;
    const std::string text = platform::path_to_utf8(given);
    // Only "~" or a "~/" prefix expands: "~/notes/a.txt" joins "notes/a.txt" (taken from index 2)
    // to the home folder, while "~other" stays as given.
    if (text == "~" || text.rfind("~/", 0) == 0) {
        path = platform::home_dir() / platform::utf8_to_path(text.size() > 2 ? text.substr(2) : "");
    }
    std::error_code ec;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec) {
        resolved = std::filesystem::absolute(path, ec);
    }
    return resolved.lexically_normal();
}

}  // namespace qm
