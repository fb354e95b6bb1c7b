#pragma once

// Protection of small secrets for the current user, so that a secret file copied to another
// account or machine cannot be opened. Windows uses DPAPI; elsewhere AES-256-GCM with a random
// per-user key kept in a file only the user can read.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

class SecretProtection {
  public:
    virtual ~SecretProtection() = default;

    // An opaque blob holding `plain`; nothing of it is readable without the user's key.
    // Throws std::runtime_error with the system's message.
    virtual std::string protect(std::string_view plain) const = 0;

    // The bytes given to protect, or nullopt when the blob is damaged or belongs to
    // another user or key.
    virtual std::optional<std::string> unprotect(std::string_view blob) const = 0;
};

// The platform's protection for the current user. `key_folder` is where a backend that needs
// a key file keeps it (created on first protect, readable by the user only); DPAPI ignores it.
std::unique_ptr<SecretProtection> user_secret_protection(const std::filesystem::path& key_folder);

}  // namespace qm::platform
