#include "platform/secret_protection.h"

#include <windows.h>

#include <dpapi.h>

#include <stdexcept>

#include "platform/win32/win32_util.h"

namespace qm::platform {
namespace {

// Frees (and first wipes) what DPAPI hands back, whatever way the scope is left.
struct OutputBlob {
    DATA_BLOB blob{};
    ~OutputBlob() {
        if (blob.pbData != nullptr) {
            ::SecureZeroMemory(blob.pbData, blob.cbData);
            ::LocalFree(blob.pbData);
        }
    }
};

DATA_BLOB input_blob(std::string_view bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                     reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// DPAPI for the current user on this machine: no extra entropy, no prompt, no flags.
class UserDataProtection final : public SecretProtection {
  public:
    std::string protect(std::string_view plain) const override {
        DATA_BLOB in = input_blob(plain);
        OutputBlob out;
        if (!::CryptProtectData(&in, L"QuenmoralAI", nullptr, nullptr, nullptr, 0, &out.blob)) {
            throw std::runtime_error(win32::system_message(::GetLastError()));
        }
        return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
    }

    std::optional<std::string> unprotect(std::string_view blob) const override {
        if (blob.empty()) {
            return std::nullopt;
        }
        DATA_BLOB in = input_blob(blob);
        OutputBlob out;
        if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out.blob)) {
            return std::nullopt;
        }
        return std::string(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
    }
};

}  // namespace

std::unique_ptr<SecretProtection> user_secret_protection(const std::filesystem::path&) {
    return std::make_unique<UserDataProtection>();
}

}  // namespace qm::platform
