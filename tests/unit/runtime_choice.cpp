// Choosing the runtime tasks run with: Codex++ only when installed, every switch stored,
// saved and handed to the task service. (Named runtime_ because the Codex++ lookup reads the
// process table, where other tests' stand-ins would show.)
#include "core/runtime_choice.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "integration/runtime_stand_in.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

struct SwitchCase {
    const char* name;
    std::string before;
    std::string requested;
    bool plus_installed;
    bool switched;
    std::string after;  // the runtime of settings, file and service afterwards
};

void PrintTo(const SwitchCase& c, std::ostream* out) {
    *out << c.name;
}

class RuntimeChoiceTest : public testing::TestWithParam<SwitchCase> {
  protected:
    RuntimeChoiceTest() : root_(fs::canonical(dir_.path())) {}

    // A task service over a runtime manager that finds Codex++ only where this test puts it.
    std::unique_ptr<CodexService> service_for(const std::string& runtime, bool plus_installed) {
        RuntimeManagerOptions options = test::isolated_runtime_options(root_);
        const fs::path plus = root_ / "Codex++" / CODEX_PLUS_PROCESS_NAME;
        options.codex_plus_candidates = std::vector<fs::path>{plus};
        if (plus_installed) {
            fs::create_directories(plus.parent_path());
            test::write_text(plus, "");
        }
        CodexServiceOptions service_options;
        service_options.runtime = runtime;
        service_options.runtime_manager = std::make_shared<CodexRuntimeManager>(options);
        return std::make_unique<CodexService>("workspace-write", nullptr, nullptr,
                                              std::move(service_options));
    }

    AppSettings settings_with(const std::string& runtime) const {
        SettingsValues values = default_settings_values();
        values.codex_runtime = runtime;
        return AppSettings(values, root_ / "config.json");
    }

    test::TempDir dir_{"qm-runtime-choice"};
    fs::path root_;
};

TEST_P(RuntimeChoiceTest, SwitchesOnlyToAnInstalledCodexPlus) {
    const SwitchCase& c = GetParam();
    AppSettings settings = settings_with(c.before);
    auto service = service_for(c.before, c.plus_installed);

    const RuntimeSwitch result = switch_runtime(settings, *service, c.requested);
    EXPECT_EQ(result.switched, c.switched);
    EXPECT_EQ(result.reason, c.switched ? "" : std::string(CODEX_PLUS_MISSING_MESSAGE));
    EXPECT_FALSE(result.save_error.has_value());
    {
        auto lock = settings.lock();
        EXPECT_EQ(settings.codex_runtime, c.after);
    }
    EXPECT_EQ(service->runtime(), c.after);
    // A refusal writes nothing; a switch is saved.
    EXPECT_EQ(fs::exists(settings.path()), c.switched);
    if (c.switched) {
        EXPECT_EQ(load_settings(settings.path()).codex_runtime, c.after);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeChoiceTest,
    testing::Values(
        SwitchCase{"CodexPlusInstalled", "codex", "codex_plus", true, true, "codex_plus"},
        SwitchCase{"CodexPlusAlias", "codex", "Codex++", true, true, "codex_plus"},
        SwitchCase{"CodexPlusMissing", "codex", "codex_plus", false, false, "codex"},
        // Plain Codex needs nothing installed: its tasks report a missing Codex themselves.
        SwitchCase{"PlainCodexAlways", "codex_plus", "codex", false, true, "codex"},
        SwitchCase{"SameRuntimeAgain", "codex", "codex", false, true, "codex"}),
    [](const testing::TestParamInfo<SwitchCase>& info) { return info.param.name; });

TEST_F(RuntimeChoiceTest, AnUnsupportedNameChangesNothing) {
    AppSettings settings = settings_with("codex");
    auto service = service_for("codex", true);
    EXPECT_THROW(switch_runtime(settings, *service, "bogus"), std::invalid_argument);
    EXPECT_EQ(service->runtime(), "codex");
    EXPECT_FALSE(fs::exists(settings.path()));
}

TEST_F(RuntimeChoiceTest, AFailedSaveStillSwitches) {
    AppSettings settings = settings_with("codex");
    auto service = service_for("codex", true);
    fs::create_directories(settings.path() / "blocked");
    const RuntimeSwitch result = switch_runtime(settings, *service, "codex_plus");
    EXPECT_TRUE(result.switched);
    ASSERT_TRUE(result.save_error.has_value());
    EXPECT_EQ(service->runtime(), "codex_plus");
}

struct StoredRuntimeCase {
    std::string stored;
    std::string used;
};

TEST(UseSupportedRuntime, UnsupportedNamesRunAsPlainCodex) {
    for (const StoredRuntimeCase& c : std::vector<StoredRuntimeCase>{
             {"codex", "codex"}, {"plus", "codex_plus"}, {"bogus", "codex"}, {"", "codex"}}) {
        SettingsValues values = default_settings_values();
        values.codex_runtime = c.stored;
        AppSettings settings(values, "/nonexistent/config.json");
        use_supported_runtime(settings);
        EXPECT_EQ(settings.codex_runtime, c.used) << c.stored;
    }
}

}  // namespace
}  // namespace qm
