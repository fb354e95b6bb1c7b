#pragma once

#include <filesystem>

namespace qm::platform {

// The user's home folder (HOME, USERPROFILE on Windows; the system's record when unset).
std::filesystem::path home_dir();

// The roaming application-data folder: APPDATA when set, else the system's
// per-user configuration folder (XDG_CONFIG_HOME, ~/.config; the home folder on Windows).
std::filesystem::path roaming_app_data_dir();

// The local application-data folder: LOCALAPPDATA when set, else the system's
// per-user data folder (XDG_DATA_HOME, ~/.local/share; the home folder on Windows).
std::filesystem::path local_app_data_dir();

// The user's documents folder: the system's known folder where it has one (Windows, also when
// moved elsewhere), the XDG documents folder, else Documents in the home folder.
std::filesystem::path documents_dir();

// The user's downloads folder, found the same way (Downloads in the home folder at last).
std::filesystem::path downloads_dir();

}  // namespace qm::platform
