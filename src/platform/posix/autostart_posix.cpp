#include "platform/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/file_reader.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/posix/spawn_support.h"
#include "platform/process.h"
#include "platform/utf8_path.h"

// Logon programs are XDG autostart entries: $XDG_CONFIG_HOME/autostart/<name>.desktop.
namespace qm::platform {
namespace {

std::filesystem::path autostart_dir() {
    const std::string config = get_env("XDG_CONFIG_HOME").value_or("");
    if (!config.empty() && config.front() == '/') {
        return utf8_to_path(config) / "autostart";
    }
    return home_dir() / ".config" / "autostart";
}

std::filesystem::path entry_path(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
        throw std::invalid_argument("invalid autostart entry name");
    }
    return autostart_dir() / utf8_to_path(name + ".desktop");
}

// The desktop-entry string escapes, and "%" doubled so it is no field code.
std::string desktop_exec_value(const std::string& command) {
    std::string out;
    for (char c : command) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '%':
                out += "%%";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string desktop_string(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

// An entry switched off in place ("Hidden" or GNOME's own flag) is not in force.
bool switched_off(const std::string& content) {
    std::istringstream lines(content);
    std::string line;
    bool in_main_group = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty() && line.front() == '[') {
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) {
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        auto trim = [](std::string s) {
            const auto first = s.find_first_not_of(" \t");
            const auto last = s.find_last_not_of(" \t");
            return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
        };
        const std::string key = trim(line.substr(0, eq));
        const std::string value = trim(line.substr(eq + 1));
        if ((key == "Hidden" && value == "true") ||
            (key == "X-GNOME-Autostart-enabled" && value == "false")) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::filesystem::path current_executable() {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
        throw std::runtime_error(std::string(std::strerror(n < 0 ? errno : ENAMETOOLONG)) +
                                 ": '/proc/self/exe'");
    }
    target.resize(static_cast<size_t>(n));
    return target;
}

std::string quoted_command(const std::filesystem::path& executable) {
    // Inside double quotes a launcher takes these four characters literally only when escaped.
    std::string quoted = "\"";
    for (char c : path_to_utf8(executable)) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

void set_autostart_entry(const std::string& name, const std::string& command) {
    std::string content = "[Desktop Entry]\n";
    content += "Type=Application\n";
    content += "Name=" + desktop_string(name) + "\n";
    content += "Exec=" + desktop_exec_value(command) + "\n";
    content += "Terminal=false\n";
    content += "X-GNOME-Autostart-enabled=true\n";
    write_file_atomically(entry_path(name), content);
}

void remove_autostart_entry(const std::string& name) {
    const std::filesystem::path path = entry_path(name);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
        throw std::runtime_error(posix::system_message(errno, path));
    }
}

bool autostart_entry_exists(const std::string& name) {
    const std::filesystem::path path = entry_path(name);
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
            return false;
        }
        throw std::runtime_error(posix::system_message(ec.value(), path));
    }
    if (!std::filesystem::exists(status)) {
        return false;
    }
    try {
        const auto content = read_local_file(path, SYSTEM_SETTINGS_FILE_LIMIT);
        return !content || !switched_off(*content);
    } catch (const FileReadError&) {
        // There, but not readable as an entry that says it is switched off.
        return true;
    }
}

}  // namespace qm::platform
