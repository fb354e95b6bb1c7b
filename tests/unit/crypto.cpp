// The platform's cryptographic primitives against published SHA-256 vectors; the same file
// runs against the Windows backend (tests/win32/crypto.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "platform/crypto.h"

namespace qm {
namespace {

struct DigestCase {
    const char* name;
    std::string input;
    const char* hex;
};

// The four vectors cover an empty input, a single block, a 56-byte text whose padding spills into
// a second block, and a million bytes that pass through many blocks.
TEST(Crypto, Sha256MatchesThePublishedVectors) {
    const DigestCase cases[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"a million a", std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const DigestCase& c : cases) {
        EXPECT_EQ(platform::sha256_hex(c.input), c.hex) << c.name;
        const auto digest = platform::sha256(c.input);
        // The raw digest's first byte is compared with the first two hex digits, which ties the
        // two functions together and shows the hex text starts at byte zero.
        EXPECT_EQ(static_cast<int>(digest[0]), std::stoi(std::string(c.hex, 2), nullptr, 16))
            << c.name;
    }
    // A zero byte is part of the text, not its end.
    EXPECT_NE(platform::sha256_hex(std::string("a\0b", 3)), platform::sha256_hex("a"));
}

TEST(Crypto, RandomBytesFillTheWholeBufferAndDifferBetweenDraws) {
    std::array<unsigned char, 64> first{};
    std::array<unsigned char, 64> second{};
    platform::random_bytes(first);
    platform::random_bytes(second);
    // Two 64-byte draws match by chance only once in 2^512 tries, so equal buffers point to a
    // source that repeats.
    EXPECT_NE(first, second);
    // 64 zero bytes in the tail would mean the buffer was filled only in part.
    std::array<unsigned char, 1024> large{};
    platform::random_bytes(large);
    EXPECT_FALSE(
        std::all_of(large.end() - 64, large.end(), [](unsigned char b) { return b == 0; }));
    // An empty buffer must be accepted.
    platform::random_bytes({});
}

TEST(Crypto, ConstantTimeComparisonAndWipe) {
    const std::string a = "0123456789abcdef";
    std::string b = a;
    EXPECT_TRUE(platform::equal_in_constant_time(a.data(), b.data(), a.size()));
    // A length of zero compares nothing, so the result is equal even against a one-byte buffer.
    EXPECT_TRUE(platform::equal_in_constant_time(a.data(), "x", 0));
    // Flipping one bit at the first, middle and last position catches a comparison that stops
    // short or skips either end.
    for (const std::size_t at : {std::size_t{0}, a.size() / 2, a.size() - 1}) {
        b = a;
        b[at] ^= 1;
        EXPECT_FALSE(platform::equal_in_constant_time(a.data(), b.data(), a.size())) << at;
    }
    std::string secret = "sk-secret";
    platform::wipe(secret.data(), secret.size());
    // wipe keeps the length and zeroes each byte, so nine NULs remain.
    EXPECT_EQ(secret, std::string(9, '\0'));
}

}  // namespace
}  // namespace qm
