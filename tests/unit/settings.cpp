/*
 * Tests the settings record: where its folders come from under the APPDATA, HOME and
 * XDG_CONFIG_HOME variables, the exact bytes of the default file written on first start, how
 * loading falls back to defaults on unreadable or odd files, and how save rewrites the whole file.
 * Each test runs in a fresh temporary folder, with those variables pointed into it by the fixture,
 * so load_settings and CONFIG_PATH resolve there. In the tested cases loading leaves an existing
 * file as it is and only save replaces it. The saved text is compared byte for byte with
 * default_file, sometimes with one value swapped in.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/paths.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Builds the exact text save is expected to write for a fresh record: two-space indentation, keys
// in a fixed order, and the documents folder as both the workspace and the only allowed workspace.
// Whole files are compared against it, so any change to key order, spacing or a default value in
// the settings code must be mirrored here. The cloud URL comes from DEFAULT_CLOUD_URL rather than
// a literal, so it follows that constant.
std::string default_file(const std::string& documents) {
    return "{\n"
           "  \"workspace\": \"" +
           documents +
           "\",\n"
           "  \"allowed_workspaces\": [\n"
           "    \"" +
           documents +
           "\"\n"
           "  ],\n"
           "  \"workspace_aliases\": {},\n"
           "  \"sandbox\": \"workspace-write\",\n"
           "  \"codex_runtime\": \"codex\",\n"
           "  \"codex_model\": \"\",\n"
           "  \"codex_api_base\": \"\",\n"
           "  \"chinese_mode\": true,\n"
           "  \"theme\": \"dark\",\n"
           "  \"ui_language\": \"zh-CN\",\n"
           "  \"control_channel\": \"feishu\",\n"
           "  \"poll_seconds\": 2.0,\n"
           "  \"command_prefixes\": [\n"
           "    \"Quenmoral\",\n"
           "    \"/codex\"\n"
           "  ],\n"
           "  \"minimize_to_tray\": true,\n"
           "  \"start_qq\": false,\n"
           "  \"start_wechat\": false,\n"
           "  \"remote_enabled\": false,\n"
           "  \"remote_host\": \"0.0.0.0\",\n"
           "  \"remote_port\": 17890,\n"
           "  \"cloud_url\": \"" +
           std::string(DEFAULT_CLOUD_URL) +
           "\",\n"
           "  \"cloud_device_id\": \"\",\n"
           "  \"cloud_device_token\": \"\",\n"
           "  \"cloud_enabled\": false,\n"
           "  \"feishu_app_id\": \"\",\n"
           "  \"feishu_enabled\": false,\n"
           "  \"feishu_allow_users\": [],\n"
           "  \"feishu_cli_profile\": \"quenmoral-ai\"\n"
           "}";
}

// Members are initialised in declaration order, so dir exists before the members after it build
// paths under it.
class SettingsTest : public testing::Test {
  protected:
    test::TempDir dir;
    test::ScopedEnv appdata{"APPDATA", (dir / "Roaming").string()};
    test::ScopedEnv home{"HOME", (dir / "home").string()};
    test::ScopedEnv xdg{"XDG_CONFIG_HOME", (dir / "home/.config").string()};
    // The default workspace the tests expect when no user-dirs file names another documents
    // folder.
    std::string documents = (dir / "home/Documents").string();
};

// With APPDATA set, the app folder sits under it; once it is unset, the folder falls back to
// XDG_CONFIG_HOME, here dir/home/.config.
TEST_F(SettingsTest, FoldersFollowAppdata) {
    EXPECT_EQ(APP_DIR(), dir / "Roaming/QuenmoralAI");
    EXPECT_EQ(DATA_DIR(), dir / "Roaming/QuenmoralAI/data");
    EXPECT_EQ(CONFIG_PATH(), dir / "Roaming/QuenmoralAI/config.json");
    // APP_DIR gives a different answer after this line, so the folders are worked out from the
    // environment on each call.
    test::ScopedEnv unset("APPDATA", std::nullopt);
    EXPECT_EQ(APP_DIR(), dir / "home/.config/QuenmoralAI");
}

// First start with no file must both return defaults and create the file with the default_file
// text exactly.
TEST_F(SettingsTest, FirstStartWritesTheExactDefaultFile) {
    AppSettings settings = load_settings();
    ASSERT_TRUE(fs::exists(CONFIG_PATH()));
    EXPECT_EQ(test::read_text(CONFIG_PATH()), default_file(documents));
    EXPECT_EQ(settings.allowed_workspaces, std::vector<std::string>{documents});
    // Nothing but the settings file: no temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(APP_DIR()), fs::directory_iterator()), 1);
}

// Comment lines in user-dirs.dirs are skipped and $HOME in the quoted value becomes the HOME
// variable, so the workspace default becomes dir/home plus the named folder, even with a non-ASCII
// name.
TEST_F(SettingsTest, DocumentsFolderFromUserDirs) {
    test::write_text(dir / "home/.config/user-dirs.dirs",
                     "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/文档\"\n");
    EXPECT_EQ(load_settings().workspace, (dir / "home/文档").string());
}

// Each folder is read from its own line; a missing line falls back to the home folder.
TEST_F(SettingsTest, DownloadsFolderFromUserDirsOrHome) {
    // With no user-dirs file the downloads folder is HOME/Downloads.
    EXPECT_EQ(platform::downloads_dir(), dir / "home/Downloads");
    test::write_text(dir / "home/.config/user-dirs.dirs",
                     "XDG_DOCUMENTS_DIR=\"$HOME/文档\"\nXDG_DOWNLOAD_DIR=\"$HOME/下载\"\n");
    EXPECT_EQ(platform::downloads_dir(), dir / "home/下载");
    EXPECT_EQ(platform::documents_dir(), dir / "home/文档");
}

// name labels the instantiated test; bytes are written to the config file verbatim.
struct BadFileCase {
    std::string name;
    std::string bytes;
};

class SettingsBadFileTest : public SettingsTest, public testing::WithParamInterface<BadFileCase> {};

// For each bad file, load returns full defaults, the documents workspace included, and leaves the
// bytes on disk unchanged; only an explicit save replaces them with the default text. The bom and
// gb18030 cases hold a theme of light, yet theme stays dark, so a file that fails to parse
// contributes no value at all.
TEST_P(SettingsBadFileTest, DefaultsAndFileUntouchedUntilSave) {
    test::write_text(CONFIG_PATH(), GetParam().bytes);
    AppSettings settings = load_settings();
    EXPECT_EQ(settings.theme, "dark");
    EXPECT_EQ(settings.workspace, documents);
    EXPECT_EQ(test::read_text(CONFIG_PATH()), GetParam().bytes);
    settings.save();
    EXPECT_EQ(test::read_text(CONFIG_PATH()), default_file(documents));
}

// The cases cover a JSON array, an empty file, a leading UTF-8 byte order mark, bytes that are not
// UTF-8, a truncated object and a bare number. The lambda uses each case's name as the test
// suffix, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Files, SettingsBadFileTest,
    testing::Values(BadFileCase{"array", "[]"}, BadFileCase{"empty", ""},
                    BadFileCase{"bom", "\xEF\xBB\xBF{\"theme\": \"light\"}"},
                    // "主题" in GB18030: not UTF-8.
                    BadFileCase{"gb18030", "{\"theme\": \"light\", \"x\": \"\xD6\xF7\xCC\xE2\"}"},
                    BadFileCase{"broken", "{\"theme\": \"light\""}, BadFileCase{"number", "42"}),
    [](const testing::TestParamInfo<BadFileCase>& info) { return info.param.name; });

// A parsable object with one known key sets that field and leaves the rest at defaults; the file
// holds only that key until save writes the full record.
TEST_F(SettingsTest, OnlyThemeKeepsItsSingleKeyUntilSave) {
    test::write_text(CONFIG_PATH(), "{\"theme\": \"light\"}");
    AppSettings settings = load_settings();
    EXPECT_EQ(settings.theme, "light");
    EXPECT_EQ(settings.sandbox, "workspace-write");
    EXPECT_EQ(test::read_text(CONFIG_PATH()), "{\"theme\": \"light\"}");
    settings.save();
    std::string expected = default_file(documents);
    // The key and value text is 15 bytes long, so replace swaps exactly the dark entry for the
    // light one; if the default spacing changed, find would return npos and replace would throw
    // std::out_of_range.
    expected.replace(expected.find("\"theme\": \"dark\""), 15, "\"theme\": \"light\"");
    EXPECT_EQ(test::read_text(CONFIG_PATH()), expected);
}

// Unknown keys are read past, an integer is taken for a double field, and a member of the wrong
// type falls back to its default; save then writes only known keys.
TEST_F(SettingsTest, ExtraKeyIgnoredAndGoneAfterSave) {
    test::write_text(
        CONFIG_PATH(),
        "{\"legacy\": 1, \"remote_port\": 18000, \"poll_seconds\": 3, "
        "\"chinese_mode\": \"yes\", \"workspace_aliases\": {\"b\": \"1\", \"a\": \"2\"}}");
    AppSettings settings = load_settings();
    EXPECT_EQ(settings.remote_port, 18000);
    EXPECT_DOUBLE_EQ(settings.poll_seconds, 3.0);
    EXPECT_TRUE(settings.chinese_mode);  // a member of the wrong type keeps the default
    settings.save();
    const std::string saved = test::read_text(CONFIG_PATH());
    EXPECT_EQ(saved.find("legacy"), std::string::npos);
    // poll_seconds read as 3 is written back as 3.0, with a decimal point.
    EXPECT_NE(saved.find("\"poll_seconds\": 3.0,"), std::string::npos);
    // The aliases are written in the file's order, b before a, so the record keeps the object's
    // insertion order rather than sorting keys.
    EXPECT_NE(saved.find("\"workspace_aliases\": {\n    \"b\": \"1\",\n    \"a\": \"2\"\n  },"),
              std::string::npos);
}

// Each of these values lies outside a 32-bit integer's range (4294967297 is 2^32 + 1), and each
// leaves the default 17890; a whole number written as 18001.0 is accepted.
TEST_F(SettingsTest, NumbersOutsideTheFieldsRangeKeepTheDefault) {
    for (const char* port :
         {"4294967297", "-4294967297", "1e20", "-1e300", "18446744073709551615"}) {
        test::write_text(CONFIG_PATH(), std::string("{\"remote_port\": ") + port + "}");
        EXPECT_EQ(load_settings().remote_port, 17890) << port;
    }
    test::write_text(CONFIG_PATH(), "{\"remote_port\": 18001.0}");
    EXPECT_EQ(load_settings().remote_port, 18001);
}

// A token found in the file is not written back: the first save yields the default text with the
// token key empty, and a token set in memory is still kept out of the saved text.
TEST_F(SettingsTest, DeviceCredentialNeverReachesTheFile) {
    // One left in a file by hand or by an older build is dropped at the next save.
    test::write_text(CONFIG_PATH(), "{\"cloud_device_token\": \"dev-secret-1\"}");
    AppSettings settings = load_settings();
    settings.save();
    EXPECT_EQ(test::read_text(CONFIG_PATH()), default_file(documents));
    settings.cloud_device_token = "dev-secret-2";
    settings.save();
    EXPECT_EQ(test::read_text(CONFIG_PATH()).find("dev-secret"), std::string::npos);
}

TEST_F(SettingsTest, ChineseWrittenAsCharacters) {
    AppSettings settings = load_settings();
    settings.workspace = "/home/用户/项目";
    settings.command_prefixes = {"小助手"};
    settings.save();
    const std::string saved = test::read_text(CONFIG_PATH());
    EXPECT_NE(saved.find("\"workspace\": \"/home/用户/项目\""), std::string::npos);
    EXPECT_NE(saved.find("\"小助手\""), std::string::npos);
    EXPECT_EQ(saved.find("\\u"), std::string::npos);
    EXPECT_EQ(load_settings().workspace, "/home/用户/项目");
}

// The explicit path's parent name is taken by a plain file, so the folder cannot be created; save
// must throw std::runtime_error and leave the in-memory values as they were set.
TEST_F(SettingsTest, SaveReportsFileSystemErrorsAndKeepsTheRecord) {
    AppSettings settings(default_settings_values(), dir / "blocked/config.json");
    test::write_text(dir / "blocked", "a file where the folder should be");
    settings.theme = "light";
    EXPECT_THROW(settings.save(), std::runtime_error);
    EXPECT_EQ(settings.theme, "light");
}

// Save must keep the file's owner read and write mode and must not touch config.json.tmp: the
// stray file keeps its bytes, and the folder ends with exactly those two entries.
TEST_F(SettingsTest, SaveReplacesTheFileWholeAndKeepsItsMode) {
    AppSettings settings = load_settings();
    fs::permissions(CONFIG_PATH(), fs::perms::owner_read | fs::perms::owner_write);
    // A stray temporary file of another writer is neither used nor removed.
    test::write_text(CONFIG_PATH().string() + ".tmp", "{\"partial");
    settings.theme = "light";
    settings.save();
    EXPECT_EQ(load_settings().theme, "light");
    EXPECT_EQ(fs::status(CONFIG_PATH()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(test::read_text(CONFIG_PATH().string() + ".tmp"), "{\"partial");
    EXPECT_EQ(std::distance(fs::directory_iterator(APP_DIR()), fs::directory_iterator()), 2);
}

TEST_F(SettingsTest, ConcurrentSavesFromTwoRecordsNeverMixTheirBytes) {
    // Two programs saving at once: each write has its own temporary file, so the file holds
    // one of the two records whole.
    AppSettings first = load_settings();
    // Built straight from default values for the same path, so the two records write one file
    // without sharing any state.
    AppSettings second(default_settings_values(), CONFIG_PATH());
    // The lengths differ greatly, so any mix of the two writes would match neither serialize
    // output.
    first.workspace = std::string(20000, 'a');
    second.workspace = std::string(100, 'b');
    std::thread a([&] {
        for (int i = 0; i < 50; ++i)
            first.save();
    });
    std::thread b([&] {
        for (int i = 0; i < 50; ++i)
            second.save();
    });
    a.join();
    b.join();
    const std::string saved = test::read_text(CONFIG_PATH());
    EXPECT_TRUE(saved == first.serialize() || saved == second.serialize());
    // Once both threads finish no temporary file is left, so each save removes or renames its own.
    EXPECT_EQ(std::distance(fs::directory_iterator(APP_DIR()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace qm
