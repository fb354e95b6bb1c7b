// Start with the system: the program's XDG autostart entry.
#include <gtest/gtest.h>

#include <sstream>

#include "core/windows_runtime.h"
#include "platform/autostart.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Each test points XDG_CONFIG_HOME at a folder inside its own temporary folder, so entries are
// written there.
class AutostartTest : public testing::Test {
  protected:
    fs::path entry() const { return config_ / "autostart/QuenmoralAI.desktop"; }

    // The Exec line of the entry, or empty when there is none.
    std::string exec_line() const {
        std::istringstream in(test::read_text(entry()));
        std::string line;
        while (std::getline(in, line)) {
            // rfind from position 0 matches only at the start of the line, so it works as a prefix
            // test; substr(5) drops "Exec=".
            if (line.rfind("Exec=", 0) == 0) {
                return line.substr(5);
            }
        }
        return {};
    }

    test::TempDir temp_{"qm-autostart"};
    fs::path config_ = temp_ / "config";
    // Declared after config_, because members initialize in declaration order and the variable
    // needs the finished path.
    test::ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.string()};
};

TEST_F(AutostartTest, CommandIsTheQuotedExecutable) {
    // /proc/self/exe links to the running test binary, so the command must be that path in double
    // quotes.
    EXPECT_EQ(startup_command(), "\"" + fs::read_symlink("/proc/self/exe").string() + "\"");
}

TEST_F(AutostartTest, EnableTwiceThenDisableTwice) {
    EXPECT_FALSE(startup_enabled());
    for (int round = 0; round < 2; ++round) {
        // Enabling a second time must overwrite the entry, not fail or add a second one.
        set_startup(true);
        EXPECT_TRUE(startup_enabled());
        EXPECT_EQ(exec_line(), startup_command());
    }
    const std::string content = test::read_text(entry());
    EXPECT_EQ(content.rfind("[Desktop Entry]\n", 0), 0u);
    EXPECT_NE(content.find("\nType=Application\n"), std::string::npos);
    // Exactly one file in the folder shows that the write left no temporary behind.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(config_ / "autostart"), fs::directory_iterator()), 1)
        << "no temporary file may stay behind";

    for (int round = 0; round < 2; ++round) {
        // Disabling when the entry is already gone must not throw.
        EXPECT_NO_THROW(set_startup(false));
        EXPECT_FALSE(startup_enabled());
        EXPECT_FALSE(fs::exists(entry()));
    }
}

TEST_F(AutostartTest, AnotherCopysEntryCountsAndIsReplacedOnSave) {
    // This entry points Exec at another copy's path. It still counts as enabled, and saving
    // rewrites Exec to this binary.
    test::write_text(entry(),
                     "[Desktop Entry]\nType=Application\nName=QuenmoralAI\n"
                     "Exec=\"/opt/old-copy/QuenmoralAI\"\n");
    EXPECT_TRUE(startup_enabled());
    set_startup(true);
    EXPECT_EQ(exec_line(), startup_command());
    EXPECT_TRUE(startup_enabled());
}

TEST_F(AutostartTest, EntrySwitchedOffInPlaceIsNotEnabled) {
    // Either key inside [Desktop Entry] switches the entry off even though the file exists.
    for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
        test::write_text(entry(), std::string("[Desktop Entry]\nExec=\"/x\"\n") + off + "\n");
        EXPECT_FALSE(startup_enabled()) << off;
    }
    // The same keys in another group do not count.
    test::write_text(entry(), "[Desktop Entry]\nExec=\"/x\"\n[Desktop Action Quit]\nHidden=true\n");
    EXPECT_TRUE(startup_enabled());
}

TEST_F(AutostartTest, WithoutXdgConfigHomeUsesTheConfigFolderInHome) {
    // With XDG_CONFIG_HOME unset, the entry goes under $HOME/.config, as in the XDG base directory
    // rules.
    test::ScopedEnv unset("XDG_CONFIG_HOME", std::nullopt);
    test::ScopedEnv home("HOME", (temp_ / "home").string());
    set_startup(true);
    EXPECT_TRUE(fs::exists(temp_ / "home/.config/autostart/QuenmoralAI.desktop"));
    EXPECT_TRUE(startup_enabled());
    set_startup(false);
    EXPECT_FALSE(fs::exists(temp_ / "home/.config/autostart/QuenmoralAI.desktop"));
}

TEST_F(AutostartTest, FailuresReachTheCaller) {
    // A file where the autostart folder belongs: nothing can be written below it.
    test::write_text(config_ / "autostart", "not a folder");
    try {
        set_startup(true);
        FAIL() << "saving should fail";
    } catch (const std::runtime_error& error) {
        // The message must begin with this user-facing prefix; rfind at 0 tests for the prefix.
        EXPECT_EQ(std::string(error.what()).rfind("无法设置开机启动：", 0), 0u) << error.what();
    }
    // The failed save leaves nothing enabled, and disabling with no entry present still succeeds.
    EXPECT_FALSE(startup_enabled());
    EXPECT_NO_THROW(set_startup(false));
}

TEST_F(AutostartTest, EntryThatIsAFolderCannotBeRemoved) {
    // A folder at the entry's path cannot be removed as a file, so disabling must throw rather
    // than report success.
    fs::create_directories(entry() / "inner");
    EXPECT_THROW(set_startup(false), std::runtime_error);
}

struct QuoteCase {
    const char* name;
    const char* path;
    const char* command;     // as a launcher reads it
    const char* exec_value;  // as the entry stores it
};

class AutostartQuotingTest : public AutostartTest, public testing::WithParamInterface<QuoteCase> {};

TEST_P(AutostartQuotingTest, ExecutableSurvivesTheEntrysEscapes) {
    // quoted_command wraps the path in double quotes and backslash-escapes $, `, " and \. The
    // entry then doubles each backslash and each %, as Exec escaping requires: "/opt/100%/a\b"
    // becomes a\\b in the command and 100%%/a\\\\b in the file.
    const std::string command = platform::quoted_command(GetParam().path);
    EXPECT_EQ(command, GetParam().command);
    platform::set_autostart_entry("QuenmoralAI", command);
    EXPECT_EQ(exec_line(), GetParam().exec_value);
}

// The final lambda names each instance after its case's name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutostartQuotingTest,
    testing::Values(QuoteCase{"plain", "/opt/QuenmoralAI/quenmoral-ai",
                              "\"/opt/QuenmoralAI/quenmoral-ai\"",
                              "\"/opt/QuenmoralAI/quenmoral-ai\""},
                    QuoteCase{"blank_and_cjk", "/home/a b/程序/app", "\"/home/a b/程序/app\"",
                              "\"/home/a b/程序/app\""},
                    QuoteCase{"shell_signs", "/opt/$HOME/`x`/a\"b",
                              "\"/opt/\\$HOME/\\`x\\`/a\\\"b\"",
                              "\"/opt/\\\\$HOME/\\\\`x\\\\`/a\\\\\"b\""},
                    QuoteCase{"percent_and_backslash", "/opt/100%/a\\b", "\"/opt/100%/a\\\\b\"",
                              "\"/opt/100%%/a\\\\\\\\b\""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm
