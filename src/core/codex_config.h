#pragma once

// Points Codex at the user's own Responses endpoint: a provider table in Codex's config.toml
// (everything else in that file kept as it was), the API key only in the secret store and in
// the environment of the Codex processes the program starts.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/codex_runtime.h"
#include "core/responses_client.h"

namespace qm {

class AppSettings;
class SecretStore;

inline constexpr const char* PROVIDER_ID = "quenmoral";
inline constexpr const char* PROVIDER_ENV_KEY = "QUENMORAL_CODEX_API_KEY";
inline constexpr const char* PROVIDER_NAME = "QuenmoralAI";
inline constexpr const char* CONNECTION_TEST_PROMPT = "只回复四个字：连接成功";
inline constexpr int CONNECTION_TEST_MAX_OUTPUT_TOKENS = 32;

// config.toml's text with model_provider, model (when `model` is not empty) and the
// [model_providers.quenmoral] table set; every other line stays byte for byte. Throws
// TomlSyntaxError when `text` is not valid TOML and std::runtime_error when the result
// would not say exactly that.
std::string configure_codex_toml(const std::string& text, const std::string& base_url,
                                 const std::string& model);

// config.quenmoral-YYYYMMDD-HHMMSS.bak.toml for a local time stamp 2025-03-01T09:05:07.
std::string codex_config_backup_name(const std::string& local_timestamp);

class CodexConfigManager {
  public:
    // `config_path` fixes the file for every runtime; without a runtime manager the manager
    // makes its own.
    CodexConfigManager(AppSettings& settings, SecretStore& secrets,
                       std::optional<std::filesystem::path> config_path = std::nullopt,
                       CodexRuntimeManager* runtime_manager = nullptr);
    virtual ~CodexConfigManager();
    CodexConfigManager(const CodexConfigManager&) = delete;
    CodexConfigManager& operator=(const CodexConfigManager&) = delete;

    // Where an absent runtime means the setting codex_runtime ("codex" when empty); every
    // runtime is normalised, so an unknown one throws "不支持的 Codex 运行方式".

    // The runtime's status map followed by codex_found, codex_path, configured, api_base.
    nlohmann::ordered_json status(std::optional<std::string_view> runtime = std::nullopt) const;

    // The runtime's Codex environment plus QUENMORAL_CODEX_API_KEY when a key is stored.
    Environment environment(std::optional<std::string_view> runtime = std::nullopt) const;

    // The endpoint's reply to a short real request. Blocking; the client's errors pass through.
    std::string test_connection(const std::string& api_base, const std::string& api_key,
                                const std::string& model) const;

    // Writes the provider into config.toml (after a backup, through config.toml.tmp and an
    // atomic rename), then saves codex_api_base and codex_runtime and stores the key. Any
    // failure after the backup puts the previous file back and is reported unchanged.
    // Returns the backup's path, or nullopt when there was no previous file. Blocking.
    std::optional<std::filesystem::path> apply(
        const std::string& api_base, const std::string& api_key, const std::string& model,
        std::optional<std::string_view> runtime = std::nullopt);

    // True when an address is set and a non-empty key can be read.
    bool configured() const;

    // The stored API key; empty when none is stored or it cannot be read.
    std::string stored_api_key() const;

    std::filesystem::path config_path(std::optional<std::string_view> runtime = std::nullopt) const;

    // The program's private copy of the Codex tool, else codex.cmd, codex.exe or codex on the
    // search path; empty when there is none.
    static std::string codex_executable();

  protected:
    // Moves the finished temporary file over config.toml in one step.
    virtual void _replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

  private:
    std::string _runtime(std::optional<std::string_view> runtime) const;

    AppSettings& settings_;
    SecretStore& secrets_;
    std::optional<std::filesystem::path> config_path_;
    std::unique_ptr<CodexRuntimeManager> own_runtime_manager_;
    CodexRuntimeManager* runtime_manager_;
    std::mutex apply_mutex_;
};

}  // namespace qm
