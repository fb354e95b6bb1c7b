#pragma once

#include <filesystem>

namespace qm::platform {

// The user's home folder (HOME; the password database when unset).
std::filesystem::path home_dir();

// The roaming application-data folder: APPDATA when set, else the system's
// per-user configuration folder (XDG_CONFIG_HOME, ~/.config).
std::filesystem::path roaming_app_data_dir();

// The local application-data folder: LOCALAPPDATA when set, else the system's
// per-user data folder (XDG_DATA_HOME, ~/.local/share).
std::filesystem::path local_app_data_dir();

// The user's documents folder (the XDG documents folder, ~/Documents when none is named).
std::filesystem::path documents_dir();

// The user's downloads folder (the XDG download folder, ~/Downloads when none is named).
std::filesystem::path downloads_dir();

}  // namespace qm::platform
