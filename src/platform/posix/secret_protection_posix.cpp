#include "platform/secret_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "platform/crypto.h"
#include "platform/file_reader.h"
#include "platform/posix/fd.h"
#include "platform/posix/libcrypto.h"
#include "platform/posix/regular_file.h"
#include "platform/posix/spawn_support.h"
#include "platform/posix/temporary_file.h"
#include "platform/utf8_path.h"

namespace qm::platform {
namespace {

constexpr unsigned char BLOB_VERSION = 1;
constexpr std::size_t KEY_SIZE = 32;
constexpr std::size_t NONCE_SIZE = 12;
constexpr std::size_t TAG_SIZE = 16;
constexpr const char* KEY_FILE_NAME = "secrets.key";

using Key = std::array<unsigned char, KEY_SIZE>;

// Wipes the key bytes when it leaves scope, whatever way that happens.
struct KeyHolder {
    Key bytes{};
    ~KeyHolder() { wipe(bytes.data(), bytes.size()); }
};

[[noreturn]] void fail_errno(const std::filesystem::path& subject) {
    throw std::runtime_error(posix::system_message(errno, subject));
}

[[noreturn]] void fail_invalid(const std::filesystem::path& path) {
    throw std::runtime_error("密钥文件无效: '" + path_to_utf8(path) + "'");
}

// False when the key file does not exist yet.
bool read_key(const std::filesystem::path& path, Key& key) {
    // The key is never taken through a link, which could lead to anyone's file.
    std::optional<posix::OpenedFile> file = posix::open_regular_file(path, Links::refuse);
    if (!file) {
        return false;
    }
    // Someone else's file, or one of another size, is not our key.
    if (file->info.st_uid != ::geteuid() || file->info.st_size != static_cast<off_t>(KEY_SIZE)) {
        fail_invalid(path);
    }
    if ((file->info.st_mode & 077) != 0) {
        ::fchmod(file->fd.get(), 0600);
    }
    std::string bytes = posix::read_bounded(*file, SECRET_KEY_FILE_LIMIT, path);
    const bool complete = bytes.size() == key.size();
    if (complete) {
        std::memcpy(key.data(), bytes.data(), key.size());
    }
    wipe(bytes.data(), bytes.size());
    if (!complete) {
        fail_invalid(path);
    }
    return true;
}

// Publishes a new random key under `path` unless another thread or process got there first;
// either way the caller then reads the one key that won. The key is written completely to a
// private temporary file before it gets its name, so nobody ever reads half a key.
void create_key(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
        throw std::runtime_error(posix::system_message(ec.value(), path.parent_path()));
    }
    KeyHolder fresh;
    random_bytes(fresh.bytes);
    posix::remove_stale_temporaries(path);
    posix::TemporaryFile temporary = posix::create_temporary(path, 0600);
    if (!posix::write_all(temporary.fd.get(), fresh.bytes.data(), fresh.bytes.size()) ||
        ::fsync(temporary.fd.get()) != 0) {
        const int saved = errno;
        ::unlink(temporary.path.c_str());
        errno = saved;
        fail_errno(temporary.path);
    }
    // A link never replaces: the first key published stays the key.
    const int linked = ::link(temporary.path.c_str(), path.c_str());
    const int link_error = errno;
    ::unlink(temporary.path.c_str());
    if (linked == 0 || link_error == EEXIST) {
        return;
    }
    // File systems without hard links: exclusive create of the final name.
    posix::UniqueFd fd(posix::retry_on_eintr([&] {
        return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    }));
    if (!fd) {
        if (errno == EEXIST)
            return;
        fail_errno(path);
    }
    if (!posix::write_all(fd.get(), fresh.bytes.data(), fresh.bytes.size()) ||
        ::fsync(fd.get()) != 0) {
        const int saved = errno;
        ::unlink(path.c_str());
        errno = saved;
        fail_errno(path);
    }
}

struct CipherContext {
    const posix::LibCrypto& crypto = posix::libcrypto();
    EVP_CIPHER_CTX* ctx = crypto.cipher_ctx_new();
    ~CipherContext() { crypto.cipher_ctx_free(ctx); }
};

class FileKeyProtection final : public SecretProtection {
  public:
    explicit FileKeyProtection(std::filesystem::path key_path) : key_path_(std::move(key_path)) {}

    std::string protect(std::string_view plain) const override {
        KeyHolder key;
        if (!read_key(key_path_, key.bytes)) {
            create_key(key_path_);
            if (!read_key(key_path_, key.bytes)) {
                fail_invalid(key_path_);
            }
        }
        std::string blob(1 + NONCE_SIZE + plain.size() + TAG_SIZE, '\0');
        auto* out = reinterpret_cast<unsigned char*>(blob.data());
        out[0] = BLOB_VERSION;
        unsigned char* nonce = out + 1;
        unsigned char* cipher_text = nonce + NONCE_SIZE;
        unsigned char* tag = cipher_text + plain.size();
        random_bytes({nonce, NONCE_SIZE});
        CipherContext c;
        const posix::LibCrypto& o = c.crypto;
        int length = 0;
        const bool ok =
            c.ctx != nullptr &&
            o.encrypt_init(c.ctx, o.aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            o.cipher_ctx_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
            o.encrypt_init(c.ctx, nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
            // The version byte is authenticated too, so it cannot be swapped.
            o.encrypt_update(c.ctx, nullptr, &length, out, 1) == 1 &&
            o.encrypt_update(c.ctx, cipher_text, &length,
                             reinterpret_cast<const unsigned char*>(plain.data()),
                             static_cast<int>(plain.size())) == 1 &&
            o.encrypt_final(c.ctx, cipher_text + length, &length) == 1 &&
            o.cipher_ctx_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, TAG_SIZE, tag) == 1;
        if (!ok) {
            throw std::runtime_error("加密失败");
        }
        return blob;
    }

    std::optional<std::string> unprotect(std::string_view blob) const override {
        if (blob.size() < 1 + NONCE_SIZE + TAG_SIZE ||
            static_cast<unsigned char>(blob[0]) != BLOB_VERSION) {
            return std::nullopt;
        }
        KeyHolder key;
        try {
            if (!read_key(key_path_, key.bytes)) {
                return std::nullopt;
            }
        } catch (const std::exception&) {
            return std::nullopt;
        }
        const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
        const unsigned char* nonce = in + 1;
        const unsigned char* cipher_text = nonce + NONCE_SIZE;
        const std::size_t cipher_size = blob.size() - 1 - NONCE_SIZE - TAG_SIZE;
        const unsigned char* tag = cipher_text + cipher_size;
        std::string plain(cipher_size, '\0');
        auto* out = reinterpret_cast<unsigned char*>(plain.data());
        CipherContext c;
        const posix::LibCrypto& o = c.crypto;
        int length = 0;
        int final_length = 0;
        const bool ok =
            c.ctx != nullptr &&
            o.decrypt_init(c.ctx, o.aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            o.cipher_ctx_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, NONCE_SIZE, nullptr) == 1 &&
            o.decrypt_init(c.ctx, nullptr, nullptr, key.bytes.data(), nonce) == 1 &&
            o.decrypt_update(c.ctx, nullptr, &length, in, 1) == 1 &&
            o.decrypt_update(c.ctx, out, &length, cipher_text, static_cast<int>(cipher_size)) ==
                1 &&
            o.cipher_ctx_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, TAG_SIZE,
                              const_cast<unsigned char*>(tag)) == 1 &&
            o.decrypt_final(c.ctx, out + length, &final_length) == 1;
        if (!ok) {
            wipe(plain.data(), plain.size());
            return std::nullopt;
        }
        plain.resize(static_cast<std::size_t>(length + final_length));
        return plain;
    }

  private:
    std::filesystem::path key_path_;
};

}  // namespace

std::unique_ptr<SecretProtection> user_secret_protection(const std::filesystem::path& key_folder) {
    return std::make_unique<FileKeyProtection>(key_folder / KEY_FILE_NAME);
}

}  // namespace qm::platform
