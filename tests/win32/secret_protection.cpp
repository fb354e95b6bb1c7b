// DPAPI for the current user: what protect gives back, unprotect opens; a damaged blob opens to
// nothing, never to other bytes.
#include <gtest/gtest.h>

#include "platform/secret_protection.h"
#include "support/test_env.h"
#include "support/win32_test_support.h"

namespace qm {
namespace {

TEST(SecretProtection, RoundTripOfEveryKindOfSecret) {
    test::TempDir temp;
    const auto protection = platform::user_secret_protection(temp.path());
    for (const std::string& plain :
         {std::string(), std::string("sk-test-1234567890"), std::string("密钥 🙂"),
          std::string("\0\xff\x01 binary", 10), std::string(100000, 'k')}) {
        const std::string blob = protection->protect(plain);
        EXPECT_EQ(blob.find("sk-test"), std::string::npos);
        EXPECT_EQ(protection->unprotect(blob), plain);
        // Each protection is fresh: two blobs of one secret differ.
        if (!plain.empty()) {
            EXPECT_NE(protection->protect(plain), blob);
        }
    }
    // Nothing was written beside the secrets: DPAPI keeps its keys itself.
    EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

TEST(SecretProtection, DamagedOrForeignBlobsOpenToNothing) {
    test::TempDir temp;
    const auto protection = platform::user_secret_protection(temp.path());
    const std::string plain = "sk-test-secret";
    const std::string blob = protection->protect(plain);
    // Windows authenticates the whole blob. Wine leaves some header fields unchecked (the
    // master key's id, the description, the salt): damage there still opens to the secret
    // itself, never to other bytes.
    std::size_t refused = 0;
    for (std::size_t at = 0; at < blob.size(); ++at) {
        std::string tampered = blob;
        tampered[at] = static_cast<char>(tampered[at] ^ 0x5a);
        const std::optional<std::string> opened = protection->unprotect(tampered);
        if (opened && test::under_wine()) {
            EXPECT_EQ(*opened, plain) << "byte " << at;
        } else {
            EXPECT_EQ(opened, std::nullopt) << "byte " << at;
        }
        refused += opened ? 0 : 1;
    }
    // The encrypted part and its check at the end are authenticated everywhere.
    EXPECT_GT(refused, blob.size() / 2);
    for (std::size_t from_end = 1; from_end <= 16; ++from_end) {
        std::string tampered = blob;
        tampered[blob.size() - from_end] ^= 0x01;
        EXPECT_EQ(protection->unprotect(tampered), std::nullopt) << from_end << " from the end";
    }
    EXPECT_EQ(protection->unprotect(blob.substr(0, blob.size() - 1)), std::nullopt);
    EXPECT_EQ(protection->unprotect(""), std::nullopt);
    EXPECT_EQ(protection->unprotect("not a protected blob at all"), std::nullopt);
}

}  // namespace
}  // namespace qm
