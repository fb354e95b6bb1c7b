#pragma once

// OpenSSL's libcrypto, bound on first use: the calls the platform layer makes, by name.

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace qm::platform::posix {

struct LibCrypto {
    decltype(&::RAND_bytes) rand_bytes;
    decltype(&::EVP_Digest) digest;
    decltype(&::EVP_sha256) sha256;
    decltype(&::EVP_aes_256_gcm) aes_256_gcm;
    decltype(&::EVP_CIPHER_CTX_new) cipher_ctx_new;
    decltype(&::EVP_CIPHER_CTX_free) cipher_ctx_free;
    decltype(&::EVP_CIPHER_CTX_ctrl) cipher_ctx_ctrl;
    decltype(&::EVP_EncryptInit_ex) encrypt_init;
    decltype(&::EVP_EncryptUpdate) encrypt_update;
    decltype(&::EVP_EncryptFinal_ex) encrypt_final;
    decltype(&::EVP_DecryptInit_ex) decrypt_init;
    decltype(&::EVP_DecryptUpdate) decrypt_update;
    decltype(&::EVP_DecryptFinal_ex) decrypt_final;
};

// Loads libcrypto.so.3 on the first call (any thread). std::runtime_error with a message for
// the user when it is missing or incomplete; a later call tries again.
const LibCrypto& libcrypto();

}  // namespace qm::platform::posix
