#include <windows.h>

#include <bcrypt.h>

#include <stdexcept>

#include "platform/crypto.h"

namespace qm::platform {
namespace {

bool succeeded(NTSTATUS status) {
    return status >= 0;
}

// Closes a CNG handle of the kind its closer takes.
template <class Handle, NTSTATUS(WINAPI* Close)(Handle)>
struct Owned {
    Handle handle = nullptr;
    ~Owned() {
        if (handle)
            Close(handle);
    }
};

NTSTATUS WINAPI close_algorithm(BCRYPT_ALG_HANDLE handle) {
    return BCryptCloseAlgorithmProvider(handle, 0);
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
    Owned<BCRYPT_ALG_HANDLE, close_algorithm> algorithm;
    Owned<BCRYPT_HASH_HANDLE, BCryptDestroyHash> hash;
    std::array<unsigned char, SHA256_SIZE> digest{};
    const bool ok =
        succeeded(
            BCryptOpenAlgorithmProvider(&algorithm.handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
        succeeded(BCryptCreateHash(algorithm.handle, &hash.handle, nullptr, 0, nullptr, 0, 0)) &&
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
