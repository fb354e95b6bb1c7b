// The configuration manager's status: the runtime's real status (stand-ins in the process
// table) followed by what the connection dialog needs to know about the configuration.
#include <gtest/gtest.h>

#include "core/codex_config.h"
#include "core/secret_store.h"
#include "core/settings.h"
#include "runtime_stand_in.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The three states of the stored API key. undecryptable is an entry present in the secrets file
// that cannot be decrypted.
enum class Key { none, stored, undecryptable };

// The fields before "Expected" set up the case. A runtime_argument of nullopt calls status() with
// no argument, which uses the saved runtime_setting.
struct StatusCase {
    const char* name;
    const char* runtime_setting;
    std::optional<std::string> runtime_argument;
    bool cli_installed;
    bool plus_installed;
    bool plus_running;
    const char* api_base;
    Key key;
    // Expected:
    const char* runtime;
    const char* label;
    bool available;
    bool running;
    bool plus_executable;  // executable is the Codex++ stand-in (else empty)
    const char* detail;
    bool configured;
};

class ConfigStatusTest : public testing::TestWithParam<StatusCase> {
  protected:
    // The root is canonical so that expected paths match the resolved paths the manager reports.
    // root_/path becomes the only PATH entry, so no program installed on the host is found.
    ConfigStatusTest() : root_(fs::canonical(temp_.path())) {
        fs::create_directories(root_ / "path");
    }
    // Ends any process started under the test folder, so a running program never outlives its
    // case.
    void TearDown() override { test::end_processes_under(root_); }

    RuntimeManagerOptions options() const { return test::isolated_runtime_options(root_); }

    test::TempDir temp_{"qm-config-status"};
    fs::path root_;
    fs::path record_ = root_ / "records.txt";
    fs::path plus_ = root_ / "CodexPlus" / "codex-plus-plus.exe";
    // Each ScopedEnv restores its variable when the fixture is destroyed. CODEX_HOME and
    // CODEX_PLUS_CODEX_HOME point inside the test folder, so codex_home() gives test-local paths.
    test::ScopedEnv path_{"PATH", (root_ / "path").string()};
    test::ScopedEnv record_env_{"QM_STAND_IN_RECORD", record_.string()};
    test::ScopedEnv plus_path_{"CODEX_PLUS_PATH", std::nullopt};
    test::ScopedEnv desktop_path_{"CODEX_DESKTOP_PATH", std::nullopt};
    test::ScopedEnv codex_home_{"CODEX_HOME", (root_ / "codex-home").string()};
    test::ScopedEnv own_home_{"QUENMORAL_CODEX_HOME", std::nullopt};
    test::ScopedEnv plus_home_{"CODEX_PLUS_CODEX_HOME", (root_ / "plus-home").string()};
};

TEST_P(ConfigStatusTest, RuntimeStatusThenTheConfiguration) {
    const StatusCase& c = GetParam();
    // The command-line tool counts as installed through a file at its versioned path under the
    // isolated bin folder.
    if (c.cli_installed) {
        test::write_text(test::isolated_cli_bin(root_) / "0.130.0/codex.exe", "cli");
    }
    // optional, so CODEX_PLUS_PATH is set only for cases that install the program and is restored
    // when the test ends.
    std::optional<test::ScopedEnv> plus_variable;
    if (c.plus_installed) {
        test::install_stand_in(plus_);
        plus_variable.emplace("CODEX_PLUS_PATH", plus_.string());
    }
    if (c.plus_running) {
        test::start_stand_in(plus_, record_);
    }

    AppSettings settings{default_settings_values(), root_ / "app" / "config.json"};
    settings.codex_runtime = c.runtime_setting;
    settings.codex_api_base = c.api_base;
    const fs::path secrets_file = root_ / "app" / "data" / "secrets.json";
    SecretStore secrets{secrets_file};
    if (c.key == Key::stored) {
        secrets.set(SECRET_CODEX_API_KEY, "sk-status-1");
    } else if (c.key == Key::undecryptable) {
        // Present, but not a blob of this user's: reads as no key at all.
        test::write_text(secrets_file, R"({"codex_api_key": "AAECAwQFBgcICQoLDA0ODxAREhM="})");
    }
    CodexRuntimeManager runtimes(options());
    const CodexConfigManager manager(settings, secrets, std::nullopt, &runtimes);

    // The two overloads differ only in whether the runtime is given or taken from settings.
    const nlohmann::ordered_json status =
        c.runtime_argument ? manager.status(*c.runtime_argument) : manager.status();

    // ordered_json keeps insertion order, so this checks the exact key order of the status object.
    std::vector<std::string> keys;
    for (const auto& item : status.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys,
              (std::vector<std::string>{"runtime", "label", "available", "running", "executable",
                                        "codex_home", "shares_native_data", "detail", "codex_found",
                                        "codex_path", "configured", "api_base"}));
    const std::string executable = c.plus_executable ? plus_.string() : std::string();
    EXPECT_EQ(status["runtime"], c.runtime);
    EXPECT_EQ(status["label"], c.label);
    EXPECT_EQ(status["available"], c.available);
    EXPECT_EQ(status["running"], c.running);
    EXPECT_EQ(status["executable"], executable);
    // Depends on the CODEX_HOME and CODEX_PLUS_CODEX_HOME values set by the fixture.
    EXPECT_EQ(status["codex_home"], codex_home(c.runtime).string());
    EXPECT_EQ(status["shares_native_data"], std::string(c.runtime) == "codex_plus");
    EXPECT_EQ(status["detail"], c.detail);
    // codex_found repeats available and codex_path repeats executable, so each pair must agree.
    EXPECT_EQ(status["codex_found"], c.available);
    EXPECT_EQ(status["codex_path"], executable);
    EXPECT_EQ(status["configured"], c.configured);
    EXPECT_EQ(status["api_base"], c.api_base);
}

const char* const BASE = "https://api.example.com/v1";

// configured is true only with both an address and a readable key (cli_only_configured,
// saved_runtime_is_the_default). An empty saved runtime means "codex", and the argument " Codex++
// " is trimmed and normalised to "codex_plus".
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigStatusTest,
    testing::Values(StatusCase{"nothing_installed_nothing_configured", "codex", std::nullopt, false,
                               false, false, "", Key::none, "codex", "Codex 原生", false, false,
                               false, "未安装 Codex", false},
                    StatusCase{"cli_only_configured", "codex", std::nullopt, true, false, false,
                               BASE, Key::stored, "codex", "Codex 原生", true, false, false,
                               "已安装，当前未运行", true},
                    StatusCase{"address_without_key", "codex", std::nullopt, true, false, false,
                               BASE, Key::none, "codex", "Codex 原生", true, false, false,
                               "已安装，当前未运行", false},
                    StatusCase{"key_that_cannot_be_decrypted", "codex", std::nullopt, true, false,
                               false, BASE, Key::undecryptable, "codex", "Codex 原生", true, false,
                               false, "已安装，当前未运行", false},
                    StatusCase{"key_without_address", "codex", std::nullopt, true, false, false, "",
                               Key::stored, "codex", "Codex 原生", true, false, false,
                               "已安装，当前未运行", false},
                    StatusCase{"saved_runtime_is_the_default", "codex_plus", std::nullopt, false,
                               true, false, BASE, Key::stored, "codex_plus", "Codex++", true, false,
                               true, "已安装，当前未运行", true},
                    StatusCase{"empty_saved_runtime_means_codex", "", std::nullopt, false, true,
                               false, "", Key::none, "codex", "Codex 原生", false, false, false,
                               "未安装 Codex", false},
                    StatusCase{"argument_is_normalised", "codex", std::string(" Codex++ "), false,
                               true, true, BASE, Key::none, "codex_plus", "Codex++", true, true,
                               true, "Codex++ 增强层正在运行", false},
                    StatusCase{"codex_plus_not_installed", "codex", std::string("codex_plus"), true,
                               false, false, "", Key::none, "codex_plus", "Codex++", false, false,
                               false, "未安装 Codex++", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The manager is built without a runtime manager. The runtime id is still checked first, with a
// fixed sentence.
TEST(ConfigStatus, AnUnsupportedRuntimeIsRefused) {
    test::TempDir dir{"qm-config-status"};
    AppSettings settings{default_settings_values(), dir / "config.json"};
    SecretStore secrets{dir / "secrets.json"};
    const CodexConfigManager manager(settings, secrets);
    try {
        manager.status("cloud");
        FAIL() << "no error";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "不支持的 Codex 运行方式");
    }
}

}  // namespace
}  // namespace qm
