#include <stdexcept>
#include <string>

#include "platform/crypto.h"
#include "platform/module.h"
#include "platform/posix/libcrypto.h"

namespace qm::platform {
namespace posix {
namespace {

struct Loaded {
    std::unique_ptr<Module> module;
    LibCrypto api{};
};

template <class Function>
void bind(const Module& module, Function*& slot, const char* name) {
    void* address = module.symbol(name);
    if (address == nullptr)
        throw std::runtime_error(std::string("加密组件 libcrypto 缺少 ") + name);
    slot = reinterpret_cast<Function*>(address);
}

Loaded load() {
    Loaded loaded;
    try {
        loaded.module = load_module("libcrypto.so.3");
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("加密组件 libcrypto 无法加载：") + e.what());
    }
    const Module& m = *loaded.module;
    LibCrypto& a = loaded.api;
    bind(m, a.rand_bytes, "RAND_bytes");
    bind(m, a.digest, "EVP_Digest");
    bind(m, a.sha256, "EVP_sha256");
    bind(m, a.aes_256_gcm, "EVP_aes_256_gcm");
    bind(m, a.cipher_ctx_new, "EVP_CIPHER_CTX_new");
    bind(m, a.cipher_ctx_free, "EVP_CIPHER_CTX_free");
    bind(m, a.cipher_ctx_ctrl, "EVP_CIPHER_CTX_ctrl");
    bind(m, a.encrypt_init, "EVP_EncryptInit_ex");
    bind(m, a.encrypt_update, "EVP_EncryptUpdate");
    bind(m, a.encrypt_final, "EVP_EncryptFinal_ex");
    bind(m, a.decrypt_init, "EVP_DecryptInit_ex");
    bind(m, a.decrypt_update, "EVP_DecryptUpdate");
    bind(m, a.decrypt_final, "EVP_DecryptFinal_ex");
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
