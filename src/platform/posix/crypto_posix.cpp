#include <stdexcept>
#include <string>

#include "platform/crypto.h"
#include "platform/module.h"
#include "platform/posix/libcrypto.h"

namespace qm::platform {
namespace posix {
namespace {

constexpr std::string_view kComponent = "加密组件 libcrypto";

using Loaded = BoundLibrary<LibCrypto>;

Loaded load() {
    Loaded loaded;
    const Module& m = loaded.load("libcrypto.so.3", kComponent);
    LibCrypto& a = loaded.api;
    bind_symbol(m, a.rand_bytes, "RAND_bytes", kComponent);
    bind_symbol(m, a.digest, "EVP_Digest", kComponent);
    bind_symbol(m, a.sha256, "EVP_sha256", kComponent);
    bind_symbol(m, a.aes_256_gcm, "EVP_aes_256_gcm", kComponent);
    bind_symbol(m, a.cipher_ctx_new, "EVP_CIPHER_CTX_new", kComponent);
    bind_symbol(m, a.cipher_ctx_free, "EVP_CIPHER_CTX_free", kComponent);
    bind_symbol(m, a.cipher_ctx_ctrl, "EVP_CIPHER_CTX_ctrl", kComponent);
    bind_symbol(m, a.encrypt_init, "EVP_EncryptInit_ex", kComponent);
    bind_symbol(m, a.encrypt_update, "EVP_EncryptUpdate", kComponent);
    bind_symbol(m, a.encrypt_final, "EVP_EncryptFinal_ex", kComponent);
    bind_symbol(m, a.decrypt_init, "EVP_DecryptInit_ex", kComponent);
    bind_symbol(m, a.decrypt_update, "EVP_DecryptUpdate", kComponent);
    bind_symbol(m, a.decrypt_final, "EVP_DecryptFinal_ex", kComponent);
    return loaded;
}

}  // namespace

const LibCrypto& libcrypto() {
    // A failed load throws out of the initialiser, so the next call tries again. Kept loaded
    // until the process ends, as OpenSSL's own clean-up runs at exit.
    static const Loaded* loaded = new Loaded(load());
    return loaded->api;
}

}  // namespace posix

void random_bytes(std::span<unsigned char> out) {
    if (out.empty())
        return;
    if (posix::libcrypto().rand_bytes(out.data(), static_cast<int>(out.size())) != 1)
        throw std::runtime_error("无法取得安全随机数");
}

std::array<unsigned char, SHA256_SIZE> sha256(std::string_view bytes) {
    const posix::LibCrypto& crypto = posix::libcrypto();
    std::array<unsigned char, SHA256_SIZE> digest{};
    unsigned int length = 0;
    if (crypto.digest(bytes.data(), bytes.size(), digest.data(), &length, crypto.sha256(),
                      nullptr) != 1 ||
        length != digest.size())
        throw std::runtime_error("无法计算 SHA-256");
    return digest;
}

}  // namespace qm::platform
