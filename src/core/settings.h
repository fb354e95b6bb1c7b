#pragma once

// The one settings record of the program and its file, config.json.

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm {

using StringMap = nlohmann::ordered_map<std::string, std::string>;

inline constexpr const char* DEFAULT_CLOUD_URL = "https://cloud.quenmoral.com";

// The per-user folders, worked out from the environment each time they are asked for.
std::filesystem::path APP_DIR();
std::filesystem::path DATA_DIR();
std::filesystem::path CONFIG_PATH();

// Field values in file order. Defaults are the documented ones; folder defaults are filled in
// by default_settings_values().
struct SettingsValues {
    std::string workspace;
    std::vector<std::string> allowed_workspaces;
    StringMap workspace_aliases;
    std::string sandbox = "workspace-write";
    std::string codex_runtime = "codex";
    std::string codex_model;
    std::string codex_api_base;
    bool chinese_mode = true;
    std::string theme = "dark";
    std::string ui_language = "zh-CN";
    std::string control_channel = "feishu";
    double poll_seconds = 2.0;
    std::vector<std::string> command_prefixes{"Quenmoral", "/codex"};
    bool minimize_to_tray = true;
    bool start_qq = false;
    bool start_wechat = false;
    bool remote_enabled = false;
    std::string remote_host = "0.0.0.0";
    int remote_port = 17890;
    std::string cloud_url = DEFAULT_CLOUD_URL;
    std::string cloud_device_id;
    std::string cloud_device_token;
    bool cloud_enabled = false;
    std::string feishu_app_id;
    bool feishu_enabled = false;
    std::vector<std::string> feishu_allow_users;
    std::string feishu_cli_profile = "quenmoral-ai";
};

SettingsValues default_settings_values();

// The shared record. Every thread that reads or writes fields holds lock() meanwhile;
// save() takes the same lock, so a save writes a consistent record and saves never overlap.
class AppSettings : public SettingsValues {
  public:
    explicit AppSettings(SettingsValues values = default_settings_values(),
                         std::filesystem::path path = CONFIG_PATH());
    AppSettings(const AppSettings& other);
    AppSettings& operator=(const AppSettings&) = delete;

    std::unique_lock<std::recursive_mutex> lock() const {
        return std::unique_lock<std::recursive_mutex>(mutex_);
    }

    // Writes the whole record; file-system errors reach the caller as std::runtime_error.
    void save() const;

    // The file's exact text.
    std::string serialize() const;

    const std::filesystem::path& path() const { return path_; }

  private:
    mutable std::recursive_mutex mutex_;
    std::filesystem::path path_;
};

// Never fails for a bad file: an unreadable or invalid file gives the defaults and is left
// as it is. A missing file is created with the defaults (that write may throw).
AppSettings load_settings();
AppSettings load_settings(const std::filesystem::path& path);

}  // namespace qm
