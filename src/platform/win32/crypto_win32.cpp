#include <windows.h>

#include <bcrypt.h>

#include <stdexcept>

#include "platform/crypto.h"

namespace qm::platform {
namespace {

bool succeeded(NTSTATUS status) {
    return status >= 0;
}

// Destroys a hash object whatever way the scope is left.
struct HashObject {
    BCRYPT_HASH_HANDLE handle = nullptr;
    ~HashObject() {
        if (handle)
            BCryptDestroyHash(handle);
    }
};

// Opened once and shared: an algorithm handle may make hashes on any thread, and opening one
// costs far more than hashing a short text (fingerprints, tokens).
BCRYPT_ALG_HANDLE sha256_algorithm() {
    static const BCRYPT_ALG_HANDLE algorithm = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!succeeded(BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            throw std::runtime_error("无法计算 SHA-256");
        return handle;
    }();
    return algorithm;
}

}  // namespace

void random_bytes(std::span<unsigned char> out) {
    if (out.empty())
        return;
    if (!succeeded(BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(out.size()),
                                   BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
        throw std::runtime_error("无法取得安全随机数");
}

std::array<unsigned char, SHA256_SIZE> sha256(std::string_view bytes) {
    HashObject hash;
    std::array<unsigned char, SHA256_SIZE> digest{};
    const bool ok =
        succeeded(BCryptCreateHash(sha256_algorithm(), &hash.handle, nullptr, 0, nullptr, 0, 0)) &&
        succeeded(BCryptHashData(hash.handle,
                                 reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())),
                                 static_cast<ULONG>(bytes.size()), 0)) &&
        succeeded(
            BCryptFinishHash(hash.handle, digest.data(), static_cast<ULONG>(digest.size()), 0));
    if (!ok)
        throw std::runtime_error("无法计算 SHA-256");
    return digest;
}

}  // namespace qm::platform
