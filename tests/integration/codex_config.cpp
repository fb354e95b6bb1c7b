// Writing Codex's configuration for real: files, backups, restores, settings, the stored key,
// and the environment every Codex process gets.
#include "core/codex_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "core/secret_store.h"
#include "core/settings.h"
#include "support/fake_responses_server.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using qm::AppSettings;
using qm::CodexConfigManager;
using qm::SecretStore;
using qm::test::read_text;
using qm::test::ScopedEnv;
using qm::test::TempDir;
using qm::test::write_text;

// An address that is already in final form: it ends in /v1 with no trailing slash, so tests can
// compare the saved setting with it directly.
constexpr const char* BASE = "https://api.example.com/v1";
// The exact text apply throws as std::runtime_error when the current config.toml cannot be parsed;
// it is compared with EXPECT_STREQ, so any change to the message must be made here too.
constexpr const char* UNREADABLE = "现有 Codex 配置文件无法读取，请先修复 config.toml";

// A config that the user wrote by hand, with a comment line, a top-level model that has a trailing
// comment, and a provider table of another name. Tests check that each of these survives apply.
const std::string EXISTING =
    "# my settings\n"
    "model = \"o3\"  # keep the comment\n"
    "\n"
    "[model_providers.other]\n"
    "name = \"Other\"\n"
    "base_url = \"https://other.example/v1\"\n";

// Looks only at the folder itself, not its subfolders, and counts any name that contains
// ".bak.toml". directory_iterator is called without an error_code, so a missing folder throws
// instead of returning an empty list.
std::vector<fs::path> backups_in(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().find(".bak.toml") != std::string::npos) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// Members are initialised in declaration order. root therefore exists before any path is built
// from it, and CODEX_HOME is set before any manager is made. The two other home variables are
// cleared, so the default runtime resolves to codex_home in every test.
class CodexConfigTest : public ::testing::Test {
  protected:
    TempDir root{"qm-codex-config"};
    fs::path codex_home = root / "codex-home";
    ScopedEnv codex_home_env{"CODEX_HOME", codex_home.string()};
    ScopedEnv own_home_env{"QUENMORAL_CODEX_HOME", std::nullopt};
    ScopedEnv plus_home_env{"CODEX_PLUS_CODEX_HOME", std::nullopt};
    fs::path settings_path = root / "app" / "config.json";
    AppSettings settings{qm::default_settings_values(), settings_path};
    SecretStore secrets{root / "app" / "data" / "secrets.json"};
    fs::path config = codex_home / "config.toml";

    // Reads the settings file back from disk. This separates what apply saved from the in-memory
    // settings object, which apply also changes.
    AppSettings saved_settings() const { return qm::load_settings(settings_path); }
};

TEST_F(CodexConfigTest, WithoutAFileApplyCreatesItAndReturnsNoBackup) {
    // A Codex folder whose parents do not exist yet.
    ScopedEnv deeper{"CODEX_HOME", (codex_home / "nested" / "deeper").string()};
    // Points the fixture's config at the nested file so the checks below read it. codex_home
    // itself still names the outer folder.
    config = codex_home / "nested" / "deeper" / "config.toml";

    CodexConfigManager manager(settings, secrets);
    const auto backup =
        manager.apply("  https://api.example.com/v1/responses/ ", "  sk-abc  ", " gpt-5-codex ");
    EXPECT_FALSE(backup.has_value());
    // env_key names the variable that will carry the key. The key itself never appears in the
    // file.
    EXPECT_EQ(read_text(config),
              "model_provider = \"quenmoral\"\n"
              "model = \"gpt-5-codex\"\n"
              "\n"
              "[model_providers.quenmoral]\n"
              "name = \"QuenmoralAI\"\n"
              "base_url = \"https://api.example.com/v1\"\n"
              "env_key = \"QUENMORAL_CODEX_API_KEY\"\n"
              "wire_api = \"responses\"\n");
    // The write goes through a temporary sibling that is then moved over the target, so a leftover
    // .tmp would mean the move did not happen.
    EXPECT_FALSE(fs::exists(config.string() + ".tmp"));
    EXPECT_TRUE(backups_in(config.parent_path()).empty());
    // Settings saved, key stored trimmed, and never written into either file.
    const AppSettings saved = saved_settings();
    EXPECT_EQ(saved.codex_api_base, "https://api.example.com/v1");
    EXPECT_EQ(saved.codex_runtime, "codex");
    // The key is kept in the secret store under "codex_api_key", with its surrounding spaces
    // removed.
    EXPECT_EQ(secrets.get("codex_api_key"), "sk-abc");
    EXPECT_EQ(read_text(settings_path).find("sk-abc"), std::string::npos);
    EXPECT_EQ(read_text(config).find("sk-abc"), std::string::npos);
    EXPECT_TRUE(manager.configured());
}

TEST_F(CodexConfigTest, WithAFileApplyBacksItUpWithItsTimesAndKeepsEverythingElse) {
    write_text(config, EXISTING);
    ::chmod(config.c_str(), 0640);
    // Dating the file thirty days back makes the time check below prove that the backup keeps the
    // original's times, not the time of the copy.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    fs::last_write_time(config, old_time);

    CodexConfigManager manager(settings, secrets);
    const auto backup = manager.apply(BASE, "sk-abc", "gpt-5");
    ASSERT_TRUE(backup.has_value());
    EXPECT_EQ(backup->parent_path(), codex_home);
    // The backup sits beside the config, named config.quenmoral- followed by eight digits, a dash
    // and six digits, then .bak.toml.
    EXPECT_TRUE(std::regex_match(backup->filename().string(),
                                 std::regex(R"(config\.quenmoral-\d{8}-\d{6}\.bak\.toml)")))
        << *backup;
    EXPECT_EQ(read_text(*backup), EXISTING);
    EXPECT_EQ(fs::last_write_time(*backup), old_time);

    const std::string now = read_text(config);
    EXPECT_NE(now.find("# my settings\n"), std::string::npos);
    // Only the value of model changes, and the comment after it on the same line is kept.
    EXPECT_NE(now.find("model = \"gpt-5\"  # keep the comment\n"), std::string::npos);
    EXPECT_NE(now.find("[model_providers.other]\nname = \"Other\"\n"
                       "base_url = \"https://other.example/v1\"\n"),
              std::string::npos);
    EXPECT_NE(now.find("[model_providers.quenmoral]"), std::string::npos);
    // The 0640 mode set above has to survive the replacement: owner read and write, group read,
    // nothing for others.
    EXPECT_EQ(fs::status(config).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_FALSE(fs::exists(config.string() + ".tmp"));
}

// When config.toml is a symlink, apply writes through to its target and leaves the link in place.
// The backup is a regular file holding the target's old contents.
TEST_F(CodexConfigTest, ALinkedConfigStaysALinkAndItsTargetChanges) {
    const fs::path dotfiles = root / "dotfiles" / "codex.toml";
    write_text(dotfiles, EXISTING);
    fs::create_directories(codex_home);
    fs::create_symlink(dotfiles, config);
    CodexConfigManager manager(settings, secrets);
    const auto backup = manager.apply(BASE, "sk-abc", "gpt-5");
    EXPECT_TRUE(fs::is_symlink(config));
    EXPECT_NE(read_text(dotfiles).find("[model_providers.quenmoral]"), std::string::npos);
    ASSERT_TRUE(backup.has_value());
    EXPECT_EQ(read_text(*backup), EXISTING);
    EXPECT_FALSE(fs::is_symlink(*backup));
}

TEST_F(CodexConfigTest, AnEmptyModelLeavesTheExistingModelAlone) {
    write_text(config, EXISTING);
    CodexConfigManager manager(settings, secrets);
    // A model of only spaces trims to empty, so the existing top-level model line is not touched.
    manager.apply(BASE, "sk-abc", "  ");
    EXPECT_NE(read_text(config).find("model = \"o3\"  # keep the comment\n"), std::string::npos);
}

// The backup is made before parsing fails. The file is left byte for byte as it was, settings are
// never saved (their file does not exist), and no key is stored. get returns "" for a missing key.
TEST_F(CodexConfigTest, AMalformedFileIsBackedUpAndLeftAsItWas) {
    const std::string broken = "model = \"unterminated\n[model_providers\n";
    write_text(config, broken);
    CodexConfigManager manager(settings, secrets);
    try {
        manager.apply(BASE, "sk-abc", "gpt-5");
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), UNREADABLE);
    }
    EXPECT_EQ(read_text(config), broken);
    ASSERT_EQ(backups_in(codex_home).size(), 1u);
    EXPECT_EQ(read_text(backups_in(codex_home)[0]), broken);
    EXPECT_FALSE(fs::exists(settings_path));
    EXPECT_EQ(secrets.get("codex_api_key"), "");
}

// name becomes the suffix of the generated test name, and message is the exact invalid_argument
// text expected.
struct BadInput {
    const char* name;
    std::string api_base;
    std::string key;
    std::string runtime;
    std::string message;
};

class CodexConfigBadInput : public CodexConfigTest,
                            public ::testing::WithParamInterface<BadInput> {};

// Validation happens before any disk work: not even the CLI home folder is created, and neither
// settings nor key are written.
TEST_P(CodexConfigBadInput, IsRefusedBeforeAnythingIsTouched) {
    CodexConfigManager manager(settings, secrets);
    try {
        manager.apply(GetParam().api_base, GetParam().key, "gpt-5", GetParam().runtime);
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(error.what(), GetParam().message);
    }
    EXPECT_FALSE(fs::exists(codex_home));
    EXPECT_FALSE(fs::exists(settings_path));
    EXPECT_EQ(secrets.get("codex_api_key"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, CodexConfigBadInput,
    ::testing::Values(
        BadInput{"empty_address", "  ", "sk", "codex", "请输入 API 地址"},
        BadInput{"no_scheme", "api.example.com/v1", "sk", "codex", "API 地址格式不正确"},
        BadInput{"public_http", "http://10.0.0.8/v1", "sk", "codex", "公网 API 地址必须使用 HTTPS"},
        BadInput{"empty_key", BASE, " \t ", "codex", "请输入 API Key"},
        BadInput{"unknown_runtime", BASE, "sk", "vscode", "不支持的 Codex 运行方式"}),
    [](const auto& info) { return std::string(info.param.name); });

// A manager whose final rename fails, as on a locked or vanished file.
class FailingRename : public CodexConfigManager {
  public:
    using CodexConfigManager::CodexConfigManager;

  protected:
    // Overrides the protected final step that moves the temporary file over the config. By the
    // time it is called, the backup and the temporary file already exist, so this tests the
    // rollback from the latest point.
    void _replace_file(const fs::path&, const fs::path&) override {
        throw std::runtime_error("Permission denied: 'config.toml'");
    }
};

// The system error text passes through unchanged. The original text comes back, the temporary file
// is removed, the single backup stays, and neither settings nor key are written.
TEST_F(CodexConfigTest, AFailedRenameRestoresTheFileAndReportsTheSystemError) {
    write_text(config, EXISTING);
    FailingRename manager(settings, secrets);
    try {
        manager.apply(BASE, "sk-abc", "gpt-5");
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Permission denied: 'config.toml'");
    }
    EXPECT_EQ(read_text(config), EXISTING);
    EXPECT_FALSE(fs::exists(config.string() + ".tmp"));
    EXPECT_EQ(backups_in(codex_home).size(), 1u);
    EXPECT_FALSE(fs::exists(settings_path));
    EXPECT_EQ(secrets.get("codex_api_key"), "");
}

TEST_F(CodexConfigTest, AFailedSettingsSaveRestoresTheFileAndTheRecord) {
    write_text(config, EXISTING);
    // The settings folder cannot be made: a file stands where it should be.
    write_text(root / "blocked", "a file");
    // The settings path lies under a regular file, so saving fails. The pre-set address is there
    // to show that the in-memory object is rolled back as well, including the runtime, which goes
    // back to "codex" although "codex_plus" was requested.
    AppSettings blocked{qm::default_settings_values(), root / "blocked" / "config.json"};
    blocked.codex_api_base = "https://before.example/v1";
    CodexConfigManager manager(blocked, secrets);
    EXPECT_THROW(manager.apply(BASE, "sk-abc", "gpt-5", "codex_plus"), std::runtime_error);
    EXPECT_EQ(read_text(config), EXISTING);
    EXPECT_EQ(blocked.codex_api_base, "https://before.example/v1");
    EXPECT_EQ(blocked.codex_runtime, "codex");
    EXPECT_EQ(secrets.get("codex_api_key"), "");
}

// Settings are saved before the key is stored. When storing the key fails, the config file is
// restored, but the settings already saved are not rolled back.
TEST_F(CodexConfigTest, AFailedKeyStoreRestoresTheFileWhileSavedSettingsStay) {
    write_text(config, EXISTING);
    write_text(root / "no-secrets-here", "a file");
    SecretStore broken_store(root / "no-secrets-here" / "secrets.json");
    CodexConfigManager manager(settings, broken_store);
    EXPECT_THROW(manager.apply(BASE, "sk-abc", "gpt-5"), std::runtime_error);
    EXPECT_EQ(read_text(config), EXISTING);
    EXPECT_EQ(saved_settings().codex_api_base, BASE);
}

// With no earlier file to restore, rollback deletes the file that was created instead.
TEST_F(CodexConfigTest, AFailureWithoutAPreviousFileLeavesNoFile) {
    write_text(root / "no-secrets-here", "a file");
    SecretStore broken_store(root / "no-secrets-here" / "secrets.json");
    CodexConfigManager manager(settings, broken_store);
    EXPECT_THROW(manager.apply(BASE, "sk-abc", "gpt-5"), std::runtime_error);
    EXPECT_FALSE(fs::exists(config));
    EXPECT_FALSE(fs::exists(config.string() + ".tmp"));
}

TEST_F(CodexConfigTest, RuntimeChoosesTheFolderAndIsSaved) {
    const fs::path plus_home = root / "plus-home";
    ScopedEnv plus{"CODEX_PLUS_CODEX_HOME", plus_home.string()};
    CodexConfigManager manager(settings, secrets);
    // The display name "Codex++" is accepted and saved as "codex_plus", and that runtime's folder
    // comes from CODEX_PLUS_CODEX_HOME.
    manager.apply(BASE, "sk-abc", "gpt-5", "Codex++");
    EXPECT_TRUE(fs::exists(plus_home / "config.toml"));
    EXPECT_FALSE(fs::exists(config));
    EXPECT_EQ(saved_settings().codex_runtime, "codex_plus");
    // Without an argument the saved runtime is used from now on.
    EXPECT_EQ(manager.config_path(), plus_home / "config.toml");
    EXPECT_EQ(manager.environment().at("CODEX_HOME"), plus_home.string());
}

TEST_F(CodexConfigTest, AnExplicitPathFixesTheFileForEveryRuntime) {
    const fs::path fixed = root / "fixed" / "config.toml";
    // A path given to the constructor replaces folder selection for every runtime, which is why
    // asking for "codex" still returns it.
    CodexConfigManager manager(settings, secrets, fixed);
    manager.apply(BASE, "sk-abc", "gpt-5", "codex_plus");
    EXPECT_TRUE(fs::exists(fixed));
    EXPECT_EQ(manager.config_path("codex"), fixed);
    EXPECT_FALSE(fs::exists(config));
}

// CODEX_HOME is always present. The key variable takes the stored key if there is one, otherwise
// the inherited value, and is otherwise left out.
TEST_F(CodexConfigTest, EnvironmentCarriesTheStoredKeyOnlyWhenThereIsOne) {
    CodexConfigManager manager(settings, secrets);
    {
        ScopedEnv inherited{"QUENMORAL_CODEX_API_KEY", "inherited"};
        const auto env = manager.environment();
        EXPECT_EQ(env.at("CODEX_HOME"), codex_home.string());
        EXPECT_EQ(env.at("QUENMORAL_CODEX_API_KEY"), "inherited");
    }
    // With no stored key and no inherited variable, the entry is missing rather than set to an
    // empty string.
    EXPECT_EQ(manager.environment().count("QUENMORAL_CODEX_API_KEY"), 0u);
    secrets.set("codex_api_key", "sk-stored");
    {
        ScopedEnv inherited{"QUENMORAL_CODEX_API_KEY", "inherited"};
        EXPECT_EQ(manager.environment().at("QUENMORAL_CODEX_API_KEY"), "sk-stored");
    }
    // An unknown runtime name is refused with invalid_argument here too, not only in apply.
    EXPECT_THROW(manager.environment("nonsense"), std::invalid_argument);
}

// configured reads the in-memory settings, so assigning codex_api_base without saving is enough.
// The key must also read back as non-empty.
TEST_F(CodexConfigTest, ConfiguredNeedsAnAddressAndAReadableKey) {
    CodexConfigManager manager(settings, secrets);
    EXPECT_FALSE(manager.configured());
    settings.codex_api_base = BASE;
    EXPECT_FALSE(manager.configured());
    secrets.set("codex_api_key", "sk");
    EXPECT_TRUE(manager.configured());
    // A key that no longer decrypts counts as none.
    write_text(secrets.path(),
               "{\n  \"codex_api_key\": \"AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRob\"\n}");
    // The secrets file now holds a value for the key that cannot be read back as a key, so
    // configured is false again.
    EXPECT_FALSE(manager.configured());
    secrets.set("codex_api_key", "sk");
    settings.codex_api_base = "";
    EXPECT_FALSE(manager.configured());
}

TEST_F(CodexConfigTest, TestConnectionSendsTheShortRealRequest) {
    qm::test::FakeResponsesServer server;
    qm::test::FakeReply reply;
    reply.text = "连接成功";
    server.set_default_reply(reply);
    CodexConfigManager manager(settings, secrets);
    // The key is trimmed before it is sent. The call returns the reply text from the one request
    // it makes.
    EXPECT_EQ(manager.test_connection(server.base_url(), " sk-abc ", "gpt-5"), "连接成功");
    const auto requests = server.response_requests();
    ASSERT_EQ(requests.size(), 1u);
    // The body is fixed apart from the model, and max_output_tokens of 32 keeps the real request
    // short.
    EXPECT_EQ(requests[0].body,
              R"({"model":"gpt-5","input":"只回复四个字：连接成功","max_output_tokens":32})");
    EXPECT_EQ(requests[0].headers.at("authorization"), "Bearer sk-abc");
    // Nothing is written by a test.
    EXPECT_FALSE(fs::exists(config));
    EXPECT_EQ(secrets.get("codex_api_key"), "");

    try {
        // An empty model is refused with invalid_argument.
        manager.test_connection(server.base_url(), "sk-abc", "");
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "请先选择 Codex 模型");
    }
    qm::test::FakeReply denied;
    denied.status = 401;
    denied.raw_body = R"({"error":{"message":"bad key"}})";
    server.set_default_reply(denied);
    try {
        manager.test_connection(server.base_url(), "sk-abc", "gpt-5");
        FAIL();
    } catch (const qm::ResponsesError& error) {
        // For a 401 reply, the error.message field of the JSON body is embedded in the
        // ResponsesError text.
        EXPECT_STREQ(error.what(), "API 连接失败：bad key");
    }
}

// The private copy under LOCALAPPDATA wins first. On PATH, codex.cmd wins over codex, and the
// result is an empty string when nothing is found.
TEST(CodexExecutable, PrefersThePrivateCopyThenTheSearchPath) {
    TempDir dir{"qm-codex-exe"};
    ScopedEnv local{"LOCALAPPDATA", (dir / "local").string()};
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    // PATH holds only the empty bin folder, so no copy installed on the system can be picked up.
    ScopedEnv path{"PATH", bin.string()};
    EXPECT_EQ(CodexConfigManager::codex_executable(), "");

    write_text(bin / "codex", "#!/bin/sh\n");
    fs::permissions(bin / "codex", fs::perms::owner_all);
    EXPECT_EQ(CodexConfigManager::codex_executable(), (bin / "codex").string());

    write_text(bin / "codex.cmd", "#!/bin/sh\n");
    fs::permissions(bin / "codex.cmd", fs::perms::owner_all);
    EXPECT_EQ(CodexConfigManager::codex_executable(), (bin / "codex.cmd").string());

    // This copy is found even though both PATH entries still exist, which shows it is checked
    // first.
    const fs::path copy = dir / "local" / "QuenmoralAI" / "runtime" / "codex.exe";
    write_text(copy, "binary");
    EXPECT_EQ(CodexConfigManager::codex_executable(), copy.string());
}

}  // namespace
