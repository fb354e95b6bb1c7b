// The secret file: its exact format, member order, what reads as empty, and that no secret
// is ever in it in clear.
#include "core/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "support/test_env.h"

namespace {

using qm::SecretStore;
using qm::test::read_text;
using qm::test::TempDir;
using qm::test::write_text;

// EVP_DecodeBlock decodes whole 4-character groups to 3 bytes each and counts '=' padding as
// output bytes, so the trailing '=' characters (at most two) are subtracted; for example a
// 4-character group ending "==" returns n = 3 and keeps one byte. The buffer holds 3 bytes per
// group plus spare room.
std::string base64_decode(const std::string& text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    EXPECT_GE(n, 0) << text;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=')
        ++padding;
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

// EVP_EncodeBlock writes 4 characters per started 3-byte group and then a NUL, hence the extra
// byte; its return value leaves the NUL out, so the resize trims it. For example, 10 bytes give 4
// groups, 16 characters, in a 17-byte buffer.
std::string base64_encode(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Each test gets a fresh temporary folder; the store's file sits one level down in "data", which
// does not exist yet, so a test can see the store create it.
class SecretStoreTest : public ::testing::Test {
  protected:
    TempDir dir{"qm-secrets"};
    std::filesystem::path file = dir / "data" / "secrets.json";
};

// The constructor only prepares the folder: nothing is written until a set, and a get on the
// missing file yields "".
TEST_F(SecretStoreTest, ConstructionMakesTheFolderButNoFile) {
    SecretStore store(file);
    EXPECT_TRUE(std::filesystem::is_directory(file.parent_path()));
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(store.get("codex_api_key"), "");
}

// The second, freshly built store must find the value, so it comes back through the file on disk
// rather than through the first object's memory.
TEST_F(SecretStoreTest, DefaultPathIsSecretsJsonInTheDataFolder) {
    SecretStore store;
    EXPECT_EQ(store.path(), qm::DATA_DIR() / "secrets.json");
    store.set("feishu_app_secret", "飞书密钥");
    EXPECT_EQ(SecretStore().get("feishu_app_secret"), "飞书密钥");
}

// ordered_json keeps members in file order while parsing, so the names collected below show the
// order on disk; replacing a value must not move it to the end.
TEST_F(SecretStoreTest, FileFormatKeepsFirstStoredOrderAndHasNoFinalNewline) {
    SecretStore store(file);
    store.set("codex_api_key", "sk-first");
    store.set("feishu_app_secret", "second");
    store.set("codex_api_key", "sk-replaced");  // keeps its place
    store.set("cloud_device_token", "third");

    const std::string content = read_text(file);
    ASSERT_FALSE(content.empty());
    EXPECT_NE(content.back(), '\n');
    const auto parsed = nlohmann::ordered_json::parse(content);
    std::vector<std::string> names;
    for (const auto& [name, value] : parsed.items()) {
        names.push_back(name);
        ASSERT_TRUE(value.is_string());
        const std::string encoded = value.get<std::string>();
        // Standard padded Base64 always has a length that is a multiple of 4 and uses only this
        // alphabet.
        EXPECT_EQ(encoded.size() % 4, 0u) << "standard Base64 with padding";
        EXPECT_EQ(encoded.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"codex_api_key", "feishu_app_secret",
                                               "cloud_device_token"}));
    // Two-space indentation, one member per line.
    EXPECT_EQ(content, parsed.dump(2));
    // The object opens on its own line and its first member is indented by two spaces.
    EXPECT_EQ(content.substr(0, 5), "{\n  \"");

    EXPECT_EQ(store.get("codex_api_key"), "sk-replaced");
    EXPECT_EQ(store.get("feishu_app_secret"), "second");
    EXPECT_EQ(store.get("cloud_device_token"), "third");
}

// The same secret is stored under two names so that the two blobs can be compared.
TEST_F(SecretStoreTest, NothingIsInClearAndEachBlobIsVersionNonceCipherTag) {
    SecretStore store(file);
    const std::string secret = "sk-live-0123456789abcdef-秘密";
    store.set("codex_api_key", secret);
    store.set("codex_api_key_again", secret);
    const std::string content = read_text(file);
    EXPECT_EQ(content.find("sk-live"), std::string::npos);
    EXPECT_EQ(content.find("秘密"), std::string::npos);
    const auto parsed = nlohmann::json::parse(content);
    const std::string a = base64_decode(parsed["codex_api_key"].get<std::string>());
    const std::string b = base64_decode(parsed["codex_api_key_again"].get<std::string>());
    // Blob layout is 1 version byte, a 12-byte nonce, ciphertext as long as the UTF-8 bytes, and a
    // 16-byte tag; this secret is 25 ASCII bytes plus 6 for the two CJK characters, so 1 + 12 + 31
    // + 16 = 60 bytes.
    EXPECT_EQ(a.size(), 1 + 12 + secret.size() + 16);
    EXPECT_EQ(a[0], '\x01');
    // The plaintext bytes must not show up in the decoded blob either.
    EXPECT_EQ(a.find(secret), std::string::npos);
    EXPECT_NE(a, b) << "a fresh nonce for every value";
    // The key file lies beside the data, readable by its owner only, and holds no secret.
    const auto key_file = file.parent_path() / "secrets.key";
    // Only the permission bits are compared, and the size must be exactly 32 bytes.
    struct stat info {};
    ASSERT_EQ(::stat(key_file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
    EXPECT_EQ(read_text(key_file).find("sk-live"), std::string::npos);
}

// An unknown name and a stored empty value both read as "", and the file shows which one happened.
TEST_F(SecretStoreTest, EmptyValuesAndUnknownNamesReadEmpty) {
    SecretStore store(file);
    EXPECT_EQ(store.get("never_stored"), "");
    store.set("codex_api_key", "");
    EXPECT_EQ(store.get("codex_api_key"), "");
    // Stored like any other value (encrypted), not removed.
    const auto parsed = nlohmann::json::parse(read_text(file));
    ASSERT_TRUE(parsed.contains("codex_api_key"));
    // Even an empty secret yields a 29-byte blob (1 + 12 + 0 + 16), which is 40 Base64 characters.
    EXPECT_FALSE(parsed["codex_api_key"].get<std::string>().empty());
}

// name becomes the suffix of the generated test name; content is written to the secret file as is.
struct BadFile {
    const char* name;
    std::string content;
};

class SecretStoreBadFileTest : public SecretStoreTest,
                               public ::testing::WithParamInterface<BadFile> {};

// Any file that is not a JSON object of strings reads as having no members, and the next set
// writes a fresh object that holds only the new member.
TEST_P(SecretStoreBadFileTest, ReadsEmptyAndTheNextSetWritesAnObjectWithOneMember) {
    write_text(file, GetParam().content);
    SecretStore store(file);
    EXPECT_EQ(store.get("codex_api_key"), "");
    store.set("codex_api_key", "sk-new");
    const auto parsed = nlohmann::ordered_json::parse(read_text(file));
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed.size(), 1u);
    EXPECT_EQ(store.get("codex_api_key"), "sk-new");
}

// Cases cover a JSON array, an empty file, text that is not JSON, a string whose bytes are not
// valid UTF-8, and a bare number; the lambda turns each name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(Files, SecretStoreBadFileTest,
                         ::testing::Values(BadFile{"array", "[\"codex_api_key\", \"x\"]"},
                                           BadFile{"empty", ""},
                                           BadFile{"not_json", "codex_api_key=abc"},
                                           BadFile{"not_utf8", "{\"codex_api_key\": \"\xff\xfe\"}"},
                                           BadFile{"number", "42"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each value is checked on its own, so a bad member must not stop a good one from reading.
TEST_F(SecretStoreTest, DamagedOrForeignValuesReadEmptyWhileOthersStayReadable) {
    SecretStore store(file);
    store.set("good", "still here");
    store.set("damaged", "value");
    store.set("truncated", "value");
    auto parsed = nlohmann::ordered_json::parse(read_text(file));

    std::string blob = base64_decode(parsed["damaged"].get<std::string>());
    // For the 34-byte blob of "value", index 17 is the last ciphertext byte, inside the span the
    // tag covers.
    blob[blob.size() / 2] ^= 0x01;  // a flipped bit fails the tag
    parsed["damaged"] = base64_encode(blob);
    // Ten bytes do not even cover the version byte and the 12-byte nonce.
    parsed["truncated"] = base64_encode(blob.substr(0, 10));
    parsed["not_base64"] = "%%%notbase64%%%";
    // Ten valid characters plus "=" make 11, which is not a multiple of 4, so the value is not
    // padded Base64.
    parsed["unpadded"] = parsed["good"].get<std::string>().substr(0, 10) + "=";
    // A JSON number where a string is expected.
    parsed["not_text"] = 17;

    // A value protected with another user's key (another key file).
    TempDir other_user{"qm-other-user"};
    // A separate folder gets its own key file, so this blob is well formed but was sealed under a
    // different key.
    SecretStore foreign(other_user / "secrets.json");
    foreign.set("codex_api_key", "foreign secret");
    parsed["foreign"] =
        nlohmann::json::parse(read_text(other_user / "secrets.json"))["codex_api_key"];
    // The store was built before this rewrite and must still see the altered members, so get reads
    // from the file rather than from a copy made earlier.
    write_text(file, parsed.dump(2));

    for (const char* name :
         {"damaged", "truncated", "not_base64", "unpadded", "not_text", "foreign"}) {
        EXPECT_EQ(store.get(name), "") << name;
    }
    EXPECT_EQ(store.get("good"), "still here");
}

// Bytes that decrypt correctly must also be valid UTF-8; protect is called directly here so that
// set is skipped, and the lone 0xE9 byte of the Latin-1 spelling is not valid UTF-8.
TEST_F(SecretStoreTest, ProtectedBytesThatAreNotUtf8ReadEmpty) {
    SecretStore store(file);
    // The key file has to exist before user_secret_protection opens it on the same folder.
    store.set("placeholder", "x");  // creates the key
    auto protection = qm::platform::user_secret_protection(file.parent_path());
    auto parsed = nlohmann::ordered_json::parse(read_text(file));
    parsed["latin1"] = base64_encode(protection->protect("caf\xe9"));
    parsed["utf8"] = base64_encode(protection->protect("café"));
    write_text(file, parsed.dump(2));
    EXPECT_EQ(store.get("latin1"), "");
    EXPECT_EQ(store.get("utf8"), "café");
}

// The first store is scoped so that it is gone before its key file is deleted.
TEST_F(SecretStoreTest, WithoutItsKeyFileNothingDecryptsAndGetCreatesNoKey) {
    {
        SecretStore store(file);
        store.set("codex_api_key", "sk-abc");
    }
    std::filesystem::remove(file.parent_path() / "secrets.key");
    SecretStore store(file);
    EXPECT_EQ(store.get("codex_api_key"), "");
    // A get with no key only reads; making a key is left to the next set.
    EXPECT_FALSE(std::filesystem::exists(file.parent_path() / "secrets.key"));
    // A new key is made for the next value; the old one stays unreadable.
    store.set("feishu_app_secret", "new");
    EXPECT_EQ(store.get("feishu_app_secret"), "new");
    EXPECT_EQ(store.get("codex_api_key"), "");
}

// The error text has to name the file, and the failed set must leave the earlier contents
// readable.
TEST_F(SecretStoreTest, AFailedWriteReportsTheSystemErrorAndKeepsEarlierMembers) {
    SecretStore(file).set("codex_api_key", "sk-kept");
    // A file name so long that no temporary name beside it fits makes every write fail.
    const std::filesystem::path long_name =
        file.parent_path() / (std::string(240, 's') + "secrets.json");
    // The renamed file itself is 252 characters long and already holds the earlier value.
    std::filesystem::rename(file, long_name);
    SecretStore store(long_name);
    try {
        store.set("feishu_app_secret", "lost");
        FAIL() << "set should fail";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("secrets.json"), std::string::npos)
            << error.what();
    }
    // The value survives, so the failed set did not truncate or replace the file.
    EXPECT_EQ(store.get("codex_api_key"), "sk-kept");
    EXPECT_EQ(store.get("feishu_app_secret"), "");
}

// A 5-byte key with owner-only permissions is still refused: set throws, and no data file is ever
// written.
TEST_F(SecretStoreTest, AKeyFileOfTheWrongSizeIsNotUsed) {
    std::filesystem::create_directories(file.parent_path());
    write_text(file.parent_path() / "secrets.key", "short");
    ::chmod((file.parent_path() / "secrets.key").c_str(), 0600);
    SecretStore store(file);
    EXPECT_THROW(store.set("codex_api_key", "sk"), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
