#include <gtest/gtest.h>

#include "core/codex_runtime.h"
#include "platform/paths.h"
#include "support/test_env.h"

namespace qm {
namespace {

struct NormaliseCase {
    std::optional<std::string> input;
    std::string expected;  // empty: rejected
};

void PrintTo(const NormaliseCase& c, std::ostream* os) {
    *os << c.input.value_or("<absent>");
}

class NormaliseRuntimeTest : public testing::TestWithParam<NormaliseCase> {};

TEST_P(NormaliseRuntimeTest, MapsOrRejects) {
    const auto& c = GetParam();
    std::optional<std::string_view> input;
    if (c.input)
        input = *c.input;
    if (c.expected.empty()) {
        try {
            normalize_runtime(input);
            FAIL() << "accepted " << *c.input;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "不支持的 Codex 运行方式");
        }
    } else {
        EXPECT_EQ(normalize_runtime(input), c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, NormaliseRuntimeTest,
    testing::Values(NormaliseCase{std::nullopt, "codex"}, NormaliseCase{"", "codex"},
                    NormaliseCase{"Codex", "codex"}, NormaliseCase{"native", "codex"},
                    NormaliseCase{"official", "codex"}, NormaliseCase{"codex-native", "codex"},
                    NormaliseCase{"Codex++", "codex_plus"},
                    NormaliseCase{"codex-plus", "codex_plus"},
                    NormaliseCase{"CODEX_PLUS", "codex_plus"},
                    NormaliseCase{"codexplus", "codex_plus"},
                    NormaliseCase{"  Plus  ", "codex_plus"}, NormaliseCase{"   ", ""},
                    NormaliseCase{"++", ""}, NormaliseCase{"claude", ""}));

TEST(RuntimeLabel, NamesBothAndRejectsOthers) {
    EXPECT_EQ(runtime_label("codex"), "Codex 原生");
    EXPECT_EQ(runtime_label("Codex++"), "Codex++");
    EXPECT_THROW(runtime_label("x"), std::invalid_argument);
}

TEST(CodexHome, VariableRules) {
    using test::ScopedEnv;
    const std::filesystem::path home = platform::home_dir();
    {
        ScopedEnv a("QUENMORAL_CODEX_HOME", std::nullopt), b("CODEX_PLUS_CODEX_HOME", std::nullopt),
            c("CODEX_HOME", std::nullopt);
        EXPECT_EQ(codex_home("codex"), home / ".codex");
        EXPECT_EQ(codex_home("codex_plus"), home / ".codex");
    }
    {
        // An empty own variable is ignored in favour of CODEX_HOME.
        ScopedEnv a("QUENMORAL_CODEX_HOME", ""), c("CODEX_HOME", "/data/shared");
        EXPECT_EQ(codex_home("codex"), "/data/shared");
    }
    {
        ScopedEnv a("QUENMORAL_CODEX_HOME", "/data/own"), c("CODEX_HOME", "/data/shared"),
            p("CODEX_PLUS_CODEX_HOME", std::nullopt);
        EXPECT_EQ(codex_home("codex"), "/data/own");
        EXPECT_EQ(codex_home("codex_plus"), "/data/shared");
    }
    {
        ScopedEnv p("CODEX_PLUS_CODEX_HOME", "~/plus"), c("CODEX_HOME", "/data/shared");
        EXPECT_EQ(codex_home("codex_plus"), home / "plus");
        EXPECT_EQ(codex_home("codex"), "/data/shared");
    }
    EXPECT_THROW(codex_home("other"), std::invalid_argument);
}

TEST(RuntimeEnvironment, SetsCodexHomeAndOnlyNonEmptyExtras) {
    test::ScopedEnv home("CODEX_HOME", "/data/codex");
    test::ScopedEnv inherited("QM_INHERITED_FOR_TEST", "kept");
    CodexRuntimeManager manager;
    Environment env = manager.environment("codex", {{"QM_INHERITED_FOR_TEST", ""}, {"EXTRA", "1"}});
    EXPECT_EQ(env.at("CODEX_HOME"), "/data/codex");
    EXPECT_EQ(env.at("QM_INHERITED_FOR_TEST"), "kept");
    EXPECT_EQ(env.at("EXTRA"), "1");
    EXPECT_EQ(manager.environment("codex", {{"CODEX_HOME", "/x"}}).at("CODEX_HOME"), "/x");
}

}  // namespace
}  // namespace qm
