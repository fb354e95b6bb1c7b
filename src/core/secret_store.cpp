/*
 * Keeps named secrets in one JSON object file. set reads the whole map, protects the value through
 * the platform SecretProtection and Base64-encodes the blob so it fits in a JSON string. It then
 * rewrites the file in one step. get reverses this: read, decode, unprotect, check UTF-8. Both
 * hold the store's mutex across the whole read-modify-write, and any missing, mistyped or
 * unreadable piece yields an empty string instead of an error.
 */
#include "core/secret_store.h"

#include <array>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "core/text.h"
#include "platform/file_reader.h"
#include "platform/files.h"

namespace qm {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr const char* BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs each three bytes into a 24-bit value and emits four 6-bit indices. Leftover bytes are
// padded: a 4-byte input gives four characters for the first three, then two characters and "=="
// for the last, 8 in all, which matches the reserve of (4+2)/3*4.
std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                           static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += BASE64_ALPHABET[v >> 18 & 63];
        out += BASE64_ALPHABET[v >> 12 & 63];
        out += BASE64_ALPHABET[v >> 6 & 63];
        out += BASE64_ALPHABET[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The one or two tail bytes sit in the high positions as if followed by zeros, so the same
        // shifts as the full groups apply.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2)
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += BASE64_ALPHABET[v >> 18 & 63];
        out += BASE64_ALPHABET[v >> 12 & 63];
        out += rest == 2 ? BASE64_ALPHABET[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

// Strict standard Base64 with padding; nullopt for anything else.
std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    // Characters outside the alphabet, '=' included, map to -1; the table is rebuilt on each call.
    std::array<int, 256> value{};
    value.fill(-1);
    for (int i = 0; i < 64; ++i) {
        value[static_cast<unsigned char>(BASE64_ALPHABET[i])] = i;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int q[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // '=' counts as padding only in the final quartet and only at its third or fourth
            // character. "A===" fails because its second '=' looks up -1, and "AB=C" fails because
            // data follows padding.
            if (c == '=' && last && j >= 2) {
                q[j] = 0;
                ++padding;
                continue;
            }
            if (padding > 0)
                return std::nullopt;  // data after padding
            q[j] = value[static_cast<unsigned char>(c)];
            if (q[j] < 0)
                return std::nullopt;
        }
        // Each padding character drops one output byte: "QQ==" decodes to one byte, "QUI=" to two.
        const unsigned v = static_cast<unsigned>(q[0]) << 18 | static_cast<unsigned>(q[1]) << 12 |
                           static_cast<unsigned>(q[2]) << 6 | static_cast<unsigned>(q[3]);
        out += static_cast<char>(v >> 16 & 255);
        if (padding < 2)
            out += static_cast<char>(v >> 8 & 255);
        if (padding < 1)
            out += static_cast<char>(v & 255);
    }
    return out;
}

// A missing, unreadable or malformed file, or one that is no JSON object, reads as empty.
ordered_json read_map(const std::filesystem::path& path) {
    std::optional<std::string> content;
    try {
        // Reading is capped at SECRETS_FILE_LIMIT; a read error is treated like a missing file.
        content = platform::read_local_file(path, platform::SECRETS_FILE_LIMIT);
    } catch (const platform::FileReadError&) {
        return ordered_json::object();
    }
    if (!content) {
        return ordered_json::object();
    }
    // Parsing without exceptions marks bad JSON as discarded instead of throwing.
    ordered_json parsed = ordered_json::parse(*content, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        return ordered_json::object();
    }
    return parsed;
}

}  // namespace

std::filesystem::path default_secrets_path() {
    return DATA_DIR() / "secrets.json";
}

SecretStore::SecretStore(std::optional<std::filesystem::path> path,
                         std::shared_ptr<const platform::SecretProtection> protection)
    : path_(path ? std::move(*path) : default_secrets_path()), protection_(std::move(protection)) {
    // Without a given protection, the platform one for the current user is used, anchored at the
    // file's folder.
    if (!protection_) {
        protection_ = platform::user_secret_protection(path_.parent_path());
    }
    // A folder that cannot be made shows up as the error of the first set.
    std::error_code ignored;
    std::filesystem::create_directories(path_.parent_path(), ignored);
}

void SecretStore::set(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    // A file read_map treats as empty is rewritten holding only this key. An existing key keeps
    // its place in the ordered map, and a new key is appended.
    ordered_json map = read_map(path_);
    map[key] = base64_encode(protection_->protect(value));
    platform::write_file_atomically(path_, map.dump(2));
}

std::string SecretStore::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const ordered_json map = read_map(path_);
    const auto found = map.find(key);
    if (found == map.end() || !found->is_string()) {
        return {};
    }
    const std::string& encoded = found->get_ref<const std::string&>();
    // An empty stored string is returned as empty without asking the protection to unprotect it.
    if (encoded.empty()) {
        return {};
    }
    const std::optional<std::string> blob = base64_decode(encoded);
    if (!blob) {
        return {};
    }
    std::optional<std::string> plain = protection_->unprotect(*blob);
    // Text that unprotects but is not valid UTF-8 is treated as unreadable.
    if (!plain || !text::is_valid_utf8(*plain)) {
        return {};
    }
    return std::move(*plain);
}

}  // namespace qm
