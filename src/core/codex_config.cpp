/*
 * Rewrites Codex's config.toml so that it uses this program's provider, then records the matching
 * address, runtime and key. configure_codex_toml edits the raw text through TomlEditor, reparses
 * the result and compares it with the parsed original plus the expected keys. The comparison uses
 * same_table and same_node, so nan values still compare equal. CodexConfigManager::apply reads the
 * old file, copies it to a backup, writes the edited text to a .tmp file beside the write target
 * and renames it over, then saves settings and the secret. Any exception after the backup restores
 * it, or removes a newly created file, and is rethrown. apply_mutex_ serialises apply, and
 * settings fields are touched only under settings_.lock().
 */
#include "core/codex_config.h"

#include <cmath>
#include <stdexcept>

#include <toml++/toml.h>

#include "core/clock.h"
#include "core/secret_store.h"
#include "core/settings.h"
#include "core/text.h"
#include "core/toml_editor.h"
#include "platform/file_copy.h"
#include "platform/file_reader.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/utf8_path.h"

namespace qm {
namespace {

// Messages thrown to callers: an empty key, an existing file that cannot be read or parsed, and an
// edit whose result could not be verified.
constexpr const char* EMPTY_KEY = "请输入 API Key";
constexpr const char* UNREADABLE_CONFIG = "现有 Codex 配置文件无法读取，请先修复 config.toml";
constexpr const char* EDIT_FAILED = "无法安全地修改 config.toml，原配置未改动";

// Declared ahead because same_table and same_node recurse into each other through nested tables
// and arrays.
bool same_node(const toml::node& a, const toml::node& b);

// Equal sizes plus every key of a found in b with an equal node proves equality both ways, since a
// table's keys are unique.
bool same_table(const toml::table& a, const toml::table& b) {
    if (a.size() != b.size())
        return false;
    for (const auto& [key, value] : a) {
        const toml::node* other = b.get(key.str());
        if (!other || !same_node(value, *other))
            return false;
    }
    return true;
}

// Deep equality in which NaN equals NaN, so a document holding nan still compares equal.
bool same_node(const toml::node& a, const toml::node& b) {
    // Different node types never match, so integer 1 and float 1.0 count as different values.
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
        case toml::node_type::table:
            return same_table(*a.as_table(), *b.as_table());
        case toml::node_type::array: {
            const toml::array& x = *a.as_array();
            const toml::array& y = *b.as_array();
            if (x.size() != y.size())
                return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!same_node(x[i], y[i]))
                    return false;
            }
            return true;
        }
        case toml::node_type::floating_point: {
            const double x = a.as_floating_point()->get();
            const double y = b.as_floating_point()->get();
            return (std::isnan(x) && std::isnan(y)) || x == y;
        }
        case toml::node_type::string:
            return *a.as_string() == *b.as_string();
        case toml::node_type::integer:
            return *a.as_integer() == *b.as_integer();
        case toml::node_type::boolean:
            return *a.as_boolean() == *b.as_boolean();
        case toml::node_type::date:
            return *a.as_date() == *b.as_date();
        case toml::node_type::time:
            return *a.as_time() == *b.as_time();
        case toml::node_type::date_time:
            return *a.as_date_time() == *b.as_date_time();
        // Any type not handled above counts as different, which makes the check fail and the edit
        // be refused.
        default:
            return false;
    }
}

}  // namespace

std::string configure_codex_toml(const std::string& text, const std::string& base_url,
                                 const std::string& model) {
    // The editor works on the raw text so untouched lines keep their bytes; `original` is a
    // separate parse used only to build the expected meaning.
    TomlEditor editor(text);
    const toml::table original = toml::parse(text);
    const TomlEditor::Members provider{{"name", PROVIDER_NAME},
                                       {"base_url", base_url},
                                       {"env_key", PROVIDER_ENV_KEY},
                                       {"wire_api", "responses"}};
    // Every exception from the editor becomes the single EDIT_FAILED message, so callers see one
    // error for a refused edit.
    try {
        editor.set_root_string("model_provider", PROVIDER_ID);
        if (!model.empty()) {
            editor.set_root_string("model", model);
        }
        editor.replace_table("model_providers", PROVIDER_ID, provider);
    } catch (const std::exception&) {
        throw std::runtime_error(EDIT_FAILED);
    }

    // The edit is only taken when the new file means exactly the old one plus our keys.
    toml::table expected = original;
    expected.insert_or_assign("model_provider", PROVIDER_ID);
    if (!model.empty()) {
        expected.insert_or_assign("model", model);
    }
    // A missing model_providers, or one holding a non-table value, is set to an empty table in
    // `expected` so that the provider entry can be inserted below.
    if (!expected["model_providers"].is_table()) {
        expected.insert_or_assign("model_providers", toml::table{});
    }
    // The provider's four members as a TOML table, the shape the edited file must contain under
    // model_providers.
    toml::table provider_table;
    for (const auto& [key, value] : provider) {
        provider_table.insert_or_assign(key, value);
    }
    // Only the quenmoral entry is replaced; any other providers stay in `expected` and therefore
    // must survive the edit unchanged.
    expected["model_providers"].as_table()->insert_or_assign(PROVIDER_ID, provider_table);
    // The edited text is parsed again; a parse error or any difference from `expected`, such as a
    // lost or altered key elsewhere in the file, rejects the edit.
    try {
        const toml::table result = toml::parse(editor.text());
        if (!same_table(expected, result)) {
            throw std::runtime_error(EDIT_FAILED);
        }
    } catch (const toml::parse_error&) {
        throw std::runtime_error(EDIT_FAILED);
    }
    // The returned text is the same text that passed the check.
    return editor.text();
}

// Drops every '-' and ':' and turns 'T' into '-'; other characters pass through unchanged, so
// 2025-03-01T09:05:07.123 would give 20250301-090507.123.
std::string codex_config_backup_name(const std::string& local_timestamp) {
    std::string stamp;
    for (const char c : local_timestamp) {
        if (c == 'T') {
            stamp += '-';
        } else if (c != '-' && c != ':') {
            stamp += c;
        }
    }
    return "config.quenmoral-" + stamp + ".bak.toml";
}

// Without a runtime manager argument, one is created and owned here; own_runtime_manager_ is
// declared before runtime_manager_, so it is already set when runtime_manager_ takes its pointer.
CodexConfigManager::CodexConfigManager(AppSettings& settings, SecretStore& secrets,
                                       std::optional<std::filesystem::path> config_path,
                                       CodexRuntimeManager* runtime_manager)
    : settings_(settings),
      secrets_(secrets),
      config_path_(std::move(config_path)),
      own_runtime_manager_(runtime_manager ? nullptr : std::make_unique<CodexRuntimeManager>()),
      runtime_manager_(runtime_manager ? runtime_manager : own_runtime_manager_.get()) {}

CodexConfigManager::~CodexConfigManager() = default;

// An explicit runtime wins. Otherwise the codex_runtime setting is copied under the settings lock,
// and an empty value means RUNTIME_CODEX. The lock is released before normalize_runtime runs.
std::string CodexConfigManager::_runtime(std::optional<std::string_view> runtime) const {
    if (runtime) {
        return normalize_runtime(runtime);
    }
    std::string chosen;
    {
        auto held = settings_.lock();
        chosen = settings_.codex_runtime;
    }
    return normalize_runtime(chosen.empty() ? std::string(RUNTIME_CODEX) : chosen);
}

std::filesystem::path CodexConfigManager::config_path(
    std::optional<std::string_view> runtime) const {
    // A path given at construction overrides the runtime: the same file is used for every runtime.
    if (config_path_) {
        return *config_path_;
    }
    return codex_home(_runtime(runtime)) / "config.toml";
}

bool CodexConfigManager::configured() const {
    // The address is copied under the lock; the secret is looked up only after the lock is
    // released.
    std::string api_base;
    {
        auto held = settings_.lock();
        api_base = settings_.codex_api_base;
    }
    return !api_base.empty() && !secrets_.get(SECRET_CODEX_API_KEY).empty();
}

std::string CodexConfigManager::stored_api_key() const {
    return secrets_.get(SECRET_CODEX_API_KEY);
}

nlohmann::ordered_json CodexConfigManager::status(std::optional<std::string_view> runtime) const {
    // codex_found and codex_path are copies of the status map's available and executable values
    // under second names. configured() takes the settings lock itself, so it is called before this
    // method takes the lock, which is then held until return.
    nlohmann::ordered_json map = runtime_manager_->status(_runtime(runtime)).as_dict();
    map["codex_found"] = map["available"];
    map["codex_path"] = map["executable"];
    map["configured"] = configured();
    auto held = settings_.lock();
    map["api_base"] = settings_.codex_api_base;
    return map;
}

Environment CodexConfigManager::environment(std::optional<std::string_view> runtime) const {
    // The key variable is added only when a key is stored; with an empty secret the runtime's
    // environment is returned as it is.
    Environment env = runtime_manager_->environment(_runtime(runtime));
    const std::string key = secrets_.get(SECRET_CODEX_API_KEY);
    if (!key.empty()) {
        env[PROVIDER_ENV_KEY] = key;
    }
    return env;
}

std::string CodexConfigManager::test_connection(const std::string& api_base,
                                                const std::string& api_key,
                                                const std::string& model) const {
    // Sends CONNECTION_TEST_PROMPT with a 32-token output cap and returns only the reply's text.
    ResponsesClient client(api_base, api_key);
    return client.complete(CONNECTION_TEST_PROMPT, model, CONNECTION_TEST_MAX_OUTPUT_TOKENS).text;
}

// rename reports failure through ec, which becomes a runtime_error naming the destination. Being
// virtual, this step can be replaced in a subclass.
void CodexConfigManager::_replace_file(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    if (ec) {
        throw std::runtime_error(ec.message() + ": '" + platform::path_to_utf8(to) + "'");
    }
}

std::optional<std::filesystem::path> CodexConfigManager::apply(
    const std::string& api_base, const std::string& api_key, const std::string& model,
    std::optional<std::string_view> runtime) {
    // Only one apply runs at a time on this manager; the lock covers the whole sequence, including
    // any rollback.
    std::lock_guard apply_lock(apply_mutex_);
    const std::string runtime_id = _runtime(runtime);
    const std::filesystem::path path = config_path(runtime_id);
    const std::string base = normalize_api_base(api_base);
    const std::string key = text::trim(api_key);
    // The key is checked before any file is read or written, so an empty key changes nothing.
    if (key.empty()) {
        throw std::invalid_argument(EMPTY_KEY);
    }
    // An empty model after trimming leaves the model key in config.toml as it was.
    const std::string model_name = text::trim(model);

    // Read before anything is touched: a pipe, a device, a folder or a runaway file of that
    // name can neither be copied as a backup nor edited.
    std::optional<std::string> previous;
    try {
        // nullopt here means no file exists; the edit then starts from empty text and no backup is
        // made.
        previous = platform::read_local_file(path, platform::CODEX_CONFIG_FILE_LIMIT);
    } catch (const platform::FileReadError&) {
        throw std::runtime_error(UNREADABLE_CONFIG);
    }

    const std::filesystem::path folder = path.parent_path();
    std::error_code ec;
    // A bare file name has an empty parent, and no folder is created then.
    if (!folder.empty()) {
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            throw std::runtime_error(ec.message() + ": '" + platform::path_to_utf8(folder) + "'");
        }
    }
    std::optional<std::filesystem::path> backup;
    if (previous) {
        // A copy that fails throws before the try block below, so nothing has been changed yet and
        // no rollback runs.
        backup = folder / platform::utf8_to_path(codex_config_backup_name(local_timestamp()));
        platform::copy_file_with_times(path, *backup);
    }

    // A config.toml that links elsewhere (a dotfiles checkout) stays a link: its target is
    // what gets replaced.
    const std::filesystem::path target = platform::write_target(path);
    // The temporary file sits next to the real target, so the rename stays within one folder.
    std::filesystem::path temporary = target;
    temporary += ".tmp";
    bool replaced = false;
    try {
        std::string edited;
        try {
            // With no previous file, the edit starts from empty text and produces a file holding
            // only the provider keys.
            edited = configure_codex_toml(previous.value_or(""), base, model_name);
        } catch (const TomlSyntaxError&) {
            throw std::runtime_error(UNREADABLE_CONFIG);
        }
        platform::write_file_atomically(temporary, edited);
        // ec is not checked here: a failed permission change does not stop the apply.
        if (backup) {
            // The new file keeps the old one's permissions.
            std::filesystem::permissions(temporary, std::filesystem::status(*backup).permissions(),
                                         ec);
        }
        _replace_file(temporary, target);
        // From here on a failure must also restore or remove the target, not only the temporary
        // file.
        replaced = true;

        {
            // Settings change only after config.toml is in place, and both fields change together
            // under one lock.
            auto held = settings_.lock();
            const std::string previous_base = settings_.codex_api_base;
            const std::string previous_runtime = settings_.codex_runtime;
            settings_.codex_api_base = base;
            settings_.codex_runtime = runtime_id;
            try {
                settings_.save();
            } catch (...) {
                // What is in memory is what the next save writes: keep it true to the file.
                settings_.codex_api_base = previous_base;
                settings_.codex_runtime = previous_runtime;
                throw;
            }
        }
        // The key is stored last, after the file and the settings.
        secrets_.set(SECRET_CODEX_API_KEY, key);
    } catch (...) {
        // The temporary file is removed on every failure; ec absorbs the error when the file is
        // already gone.
        std::filesystem::remove(temporary, ec);
        if (backup) {
            try {
                // Restores the saved copy to config.toml's own path, not to the temporary name.
                platform::copy_file_with_times(*backup, path);
            } catch (const std::exception&) {
                // The original failure is the one to report; the backup stays for the user.
            }
        } else if (replaced) {
            // There was no file before: leave none that points Codex at a key never stored.
            std::filesystem::remove(target, ec);
        }
        // The original exception is rethrown unchanged.
        throw;
    }
    // nullopt tells the caller there was no file before this apply.
    return backup;
}

std::string CodexConfigManager::codex_executable() {
    // An empty string stands for "not found", since the locator returned nothing.
    const auto found = CodexLocator().private_copy_or_search_path();
    return found ? platform::path_to_utf8(*found) : std::string();
}

}  // namespace qm
