/*
 * Works out the user's standard folders. The home folder comes from HOME or the password database,
 * the configuration and data folders from APPDATA/LOCALAPPDATA or the XDG base variables, and
 * documents and downloads from the XDG user-dirs file. When the environment gives no answer, each
 * lookup falls back to a fixed name under home.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "platform/file_reader.h"
#include "platform/utf8_path.h"

namespace qm::platform {
namespace {

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// An XDG base folder variable counts only when it holds an absolute path.
std::filesystem::path xdg_base(const char* variable, const std::filesystem::path& fallback) {
    std::string value = env_or_empty(variable);
    if (!value.empty() && value.front() == '/') {
        return utf8_to_path(value);
    }
    return home_dir() / fallback;
}

// Reads a folder such as XDG_DOCUMENTS_DIR from user-dirs.dirs ("$HOME/..." or an absolute
// path); empty when it names none.
std::filesystem::path xdg_user_dir(const std::string& name) {
    std::optional<std::string> content;
    try {
        // A read that throws FileReadError counts as an empty file, so no key is found and the
        // callers use their defaults.
        content = read_local_file(xdg_base("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs",
                                  SYSTEM_SETTINGS_FILE_LIMIT);
    } catch (const FileReadError&) {
    }
    std::istringstream in(content.value_or(""));
    std::string line;
    const std::string key = name + "=";
    while (std::getline(in, line)) {
        // rfind(key, 0) is a prefix test. For XDG_DOCUMENTS_DIR, the line
        // XDG_DOCUMENTS_DIR="$HOME/Docs" matches, its quotes are stripped and the value resolves
        // to home/Docs.
        if (line.rfind(key, 0) != 0) {
            continue;
        }
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        if (value.rfind("$HOME", 0) == 0) {
            std::string rest = value.substr(5);
            // Leading slashes are dropped so the rest joins home as a relative path; an absolute
            // right side would make operator/ discard home.
            while (!rest.empty() && rest.front() == '/') {
                rest.erase(0, 1);
            }
            return rest.empty() ? home_dir() : home_dir() / utf8_to_path(rest);
        }
        if (!value.empty() && value.front() == '/') {
            return utf8_to_path(value);
        }
    }
    // Empty means no line for the key held a $HOME or absolute value; lines with other values are
    // skipped and the scan goes on.
    return {};
}

}  // namespace

std::filesystem::path home_dir() {
    std::string home = env_or_empty("HOME");
    if (!home.empty()) {
        return utf8_to_path(home);
    }
    // With HOME unset or empty, the account's password entry supplies the folder, and "/" is the
    // last resort.
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) {
        return utf8_to_path(entry->pw_dir);
    }
    return "/";
}

std::filesystem::path roaming_app_data_dir() {
    // An empty APPDATA counts as unset, as does an empty LOCALAPPDATA below.
    if (const char* appdata = std::getenv("APPDATA"); appdata && *appdata) {
        return utf8_to_path(appdata);
    }
    return xdg_base("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path local_app_data_dir() {
    if (const char* local = std::getenv("LOCALAPPDATA"); local && *local) {
        return utf8_to_path(local);
    }
    return xdg_base("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path documents_dir() {
    std::filesystem::path documents = xdg_user_dir("XDG_DOCUMENTS_DIR");
    return documents.empty() ? home_dir() / "Documents" : documents;
}

std::filesystem::path downloads_dir() {
    std::filesystem::path downloads = xdg_user_dir("XDG_DOWNLOAD_DIR");
    return downloads.empty() ? home_dir() / "Downloads" : downloads;
}

}  // namespace qm::platform
