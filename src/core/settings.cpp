/*
 * Locates the program's folders, builds the default settings, and converts AppSettings to and from
 * its JSON file. visit_fields names every stored field with its JSON key, so serialize and
 * load_settings walk the same keys in the same order. The overloaded to_json_value and read_value
 * pick a conversion by field type. Loading keeps the default for any member that is missing,
 * mistyped or out of range. It falls back to all defaults for a file that is unreadable, starts
 * with a BOM, is not UTF-8 or holds no JSON object.
 */
#include "core/settings.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/text.h"
#include "platform/file_reader.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/utf8_path.h"

namespace qm {

using ordered_json = nlohmann::ordered_json;

// Derived afresh on every call from the roaming application-data folder; DATA_DIR and CONFIG_PATH
// both hang off it.
std::filesystem::path APP_DIR() {
    return platform::roaming_app_data_dir() / "QuenmoralAI";
}
std::filesystem::path DATA_DIR() {
    return APP_DIR() / "data";
}
std::filesystem::path CONFIG_PATH() {
    return APP_DIR() / "config.json";
}

// The Documents folder becomes both the workspace and the only allowed entry, so a fresh
// configuration admits just that folder.
SettingsValues default_settings_values() {
    SettingsValues values;
    const std::string documents = platform::path_to_utf8(platform::documents_dir());
    values.workspace = documents;
    values.allowed_workspaces = {documents};
    return values;
}

AppSettings::AppSettings(SettingsValues values, std::filesystem::path path)
    : SettingsValues(std::move(values)), path_(std::move(path)) {}

// The lambda takes other's lock while the base part is copied and drops it on return; path_ is
// copied after that.
AppSettings::AppSettings(const AppSettings& other)
    : SettingsValues([&] {
          auto held = other.lock();
          return static_cast<const SettingsValues&>(other);
      }()),
      path_(other.path_) {}

namespace {

// Covers the plain field types (string, bool, int, double), which the JSON library converts
// directly.
template <typename T>
ordered_json to_json_value(const T& value) {
    return ordered_json(value);
}

// Members are written in the map's own iteration order.
ordered_json to_json_value(const StringMap& map) {
    ordered_json object = ordered_json::object();
    for (const auto& [key, value] : map) {
        object[key] = value;
    }
    return object;
}

ordered_json to_json_value(const std::vector<std::string>& list) {
    ordered_json array = ordered_json::array();
    for (const auto& item : list) {
        array.push_back(item);
    }
    return array;
}

// Each reader keeps the default when the member's JSON type does not fit the field.
void read_value(const ordered_json& v, std::string& field) {
    if (v.is_string())
        field = v.get<std::string>();
}
void read_value(const ordered_json& v, bool& field) {
    if (v.is_boolean())
        field = v.get<bool>();
}
// Integer JSON is accepted too: 5 reads as 5.0.
void read_value(const ordered_json& v, double& field) {
    if (v.is_number())
        field = v.get<double>();
}
// A whole number outside the field's range is as unusable as a wrong type (and must not wrap).
void read_value(const ordered_json& v, int& field) {
    constexpr int low = std::numeric_limits<int>::min();
    constexpr int high = std::numeric_limits<int>::max();
    // Worked cases: 3000000000 (unsigned, above INT_MAX) keeps the default; -5 gives -5; 7.0 gives
    // 7; 7.5 fails the trunc test; 1e10 is out of range. All failing cases keep the default.
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(high))
            field = static_cast<int>(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
        const std::int64_t n = v.get<std::int64_t>();
        if (n >= low && n <= high)
            field = static_cast<int>(n);
    } else if (v.is_number_float()) {
        double d = v.get<double>();
        if (d >= low && d <= high && d == std::trunc(d))
            field = static_cast<int>(d);
    }
}
void read_value(const ordered_json& v, std::vector<std::string>& field) {
    if (!v.is_array())
        return;
    std::vector<std::string> items;
    for (const auto& item : v) {
        // One non-string element rejects the whole list, so ["a", 1] keeps the default rather than
        // a partial ["a"].
        if (!item.is_string())
            return;
        items.push_back(item.get<std::string>());
    }
    field = std::move(items);
}
void read_value(const ordered_json& v, StringMap& field) {
    if (!v.is_object())
        return;
    StringMap map;
    for (const auto& [key, item] : v.items()) {
        // As with lists, one non-string value rejects the whole object.
        if (!item.is_string())
            return;
        map[key] = item.get<std::string>();
    }
    field = std::move(map);
}

// One list of the fields, in file order, used for both directions.
template <typename Visitor>
void visit_fields(SettingsValues& s, Visitor&& visit) {
    // The call order fixes the key order of the saved file. A field added here is both written and
    // read, while a field left out is neither.
    visit("workspace", s.workspace);
    visit("allowed_workspaces", s.allowed_workspaces);
    visit("workspace_aliases", s.workspace_aliases);
    visit("sandbox", s.sandbox);
    visit("codex_runtime", s.codex_runtime);
    visit("codex_model", s.codex_model);
    visit("codex_api_base", s.codex_api_base);
    visit("chinese_mode", s.chinese_mode);
    visit("theme", s.theme);
    visit("ui_language", s.ui_language);
    visit("control_channel", s.control_channel);
    visit("poll_seconds", s.poll_seconds);
    visit("command_prefixes", s.command_prefixes);
    visit("minimize_to_tray", s.minimize_to_tray);
    visit("start_qq", s.start_qq);
    visit("start_wechat", s.start_wechat);
    visit("remote_enabled", s.remote_enabled);
    visit("remote_host", s.remote_host);
    visit("remote_port", s.remote_port);
    visit("cloud_url", s.cloud_url);
    visit("cloud_device_id", s.cloud_device_id);
    visit("cloud_device_token", s.cloud_device_token);
    visit("cloud_enabled", s.cloud_enabled);
    visit("feishu_app_id", s.feishu_app_id);
    visit("feishu_enabled", s.feishu_enabled);
    visit("feishu_allow_users", s.feishu_allow_users);
    visit("feishu_cli_profile", s.feishu_cli_profile);
}

}  // namespace

std::string AppSettings::serialize() const {
    auto held = lock();
    ordered_json document = ordered_json::object();
    // Working on a copy lets the token be blanked without touching the live settings.
    SettingsValues copy = *this;
    // The device credential lives in the secret store; the file always holds "" for it.
    copy.cloud_device_token.clear();
    // The dump uses the replace error handler, so an invalid UTF-8 sequence in any string is
    // written as U+FFFD instead of making serialisation throw.
    visit_fields(copy,
                 [&](const char* key, const auto& value) { document[key] = to_json_value(value); });
    // A whole-number real still carries its fraction part (2.0, not 2).
    return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppSettings::save() const {
    // The lock spans both serialising and writing, so no change can land between the snapshot and
    // the file.
    auto held = lock();
    platform::write_file_atomically(path_, serialize());
}

AppSettings load_settings() {
    return load_settings(CONFIG_PATH());
}

AppSettings load_settings(const std::filesystem::path& path) {
    std::optional<std::string> bytes;
    try {
        // Reading is capped at SETTINGS_FILE_LIMIT; nullopt below means no file.
        bytes = platform::read_local_file(path, platform::SETTINGS_FILE_LIMIT);
    } catch (const platform::FileReadError&) {
        // A pipe, device, folder or runaway file: defaults, and the file stays as it is.
        return AppSettings(default_settings_values(), path);
    }
    if (!bytes) {
        // Nothing there yet (or a link to a file not made yet, which the save creates).
        AppSettings settings(default_settings_values(), path);
        // Only the missing-file case writes defaults to disk. Every other fallback leaves the
        // existing file untouched.
        settings.save();
        return settings;
    }
    // rfind at position 0 is a prefix test; a file that starts with a BOM is refused whole.
    const bool has_bom = bytes->rfind("\xEF\xBB\xBF", 0) == 0;
    if (has_bom || !text::is_valid_utf8(*bytes)) {
        return AppSettings(default_settings_values(), path);
    }
    ordered_json document = ordered_json::parse(*bytes, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return AppSettings(default_settings_values(), path);
    }
    // Starting from defaults lets absent keys keep them; keys in the file that visit_fields does
    // not name are ignored.
    SettingsValues values = default_settings_values();
    // The generic lambda lets each call pick the read_value overload matching that field's type.
    visit_fields(values, [&](const char* key, auto& field) {
        auto member = document.find(key);
        if (member != document.end()) {
            read_value(*member, field);
        }
    });
    return AppSettings(std::move(values), path);
}

}  // namespace qm
