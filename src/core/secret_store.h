#pragma once

// Every credential the program keeps between runs: one JSON file whose member values are the
// Base64 text of blobs protected for the current user.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/secret_protection.h"

namespace qm {

inline constexpr const char* SECRET_CODEX_API_KEY = "codex_api_key";
inline constexpr const char* SECRET_FEISHU_APP_SECRET = "feishu_app_secret";
inline constexpr const char* SECRET_CLOUD_DEVICE_TOKEN = "cloud_device_token";
inline constexpr const char* SECRET_CLOUD_BINDING_CODE = "cloud_binding_code";

// secrets.json in DATA_DIR.
std::filesystem::path default_secrets_path();

// Calls are serialised, so two sets never lose each other's member and a get never sees a
// half-written file (the file is also replaced in one step, for readers in other processes).
class SecretStore {
  public:
    // Creates the file's folder; does not read the file. Without `protection`, the platform's
    // protection for the current user, keeping its key (where it needs one) beside the file.
    explicit SecretStore(std::optional<std::filesystem::path> path = std::nullopt,
                         std::shared_ptr<const platform::SecretProtection> protection = nullptr);

    // Stores `value` (an empty one too) under `key`; a new name goes to the end of the file.
    // Throws std::runtime_error with the system's message when protecting or writing fails;
    // the members stored before stay readable.
    void set(const std::string& key, const std::string& value);

    // The stored text; empty when absent, empty, or not readable as protected UTF-8 text.
    std::string get(const std::string& key) const;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    std::shared_ptr<const platform::SecretProtection> protection_;
    mutable std::mutex mutex_;
};

}  // namespace qm
