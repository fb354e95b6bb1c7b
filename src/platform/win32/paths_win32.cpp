#include "platform/paths.h"

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <optional>

#include "platform/win32/win32_util.h"

namespace qm::platform {
namespace {

std::optional<std::filesystem::path> variable_folder(const wchar_t* name) {
    std::wstring value;
    if (win32::read_environment(name, value) && !value.empty()) {
        return std::filesystem::path(value);
    }
    return std::nullopt;
}

// Where the user has put the folder (moved to another drive or a synced folder included).
std::optional<std::filesystem::path> known_folder(REFKNOWNFOLDERID id) {
    wchar_t* path = nullptr;
    const HRESULT result = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<std::filesystem::path> folder;
    if (SUCCEEDED(result) && path != nullptr && *path != L'\0') {
        folder = std::filesystem::path(path);
    }
    ::CoTaskMemFree(path);
    return folder;
}

}  // namespace

std::filesystem::path home_dir() {
    if (auto profile = variable_folder(L"USERPROFILE")) {
        return *profile;
    }
    if (auto profile = known_folder(FOLDERID_Profile)) {
        return *profile;
    }
    return std::filesystem::path(L"C:\\");
}

// The application-data folders are the variables' as the program has always read them, with
// the home folder in their place when unset.
std::filesystem::path roaming_app_data_dir() {
    return variable_folder(L"APPDATA").value_or(home_dir());
}

std::filesystem::path local_app_data_dir() {
    return variable_folder(L"LOCALAPPDATA").value_or(home_dir());
}

std::filesystem::path documents_dir() {
    return known_folder(FOLDERID_Documents).value_or(home_dir() / L"Documents");
}

std::filesystem::path downloads_dir() {
    return known_folder(FOLDERID_Downloads).value_or(home_dir() / L"Downloads");
}

}  // namespace qm::platform
