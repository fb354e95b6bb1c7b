/*
 * Tests how CodexService builds the Codex command line and how it locates the Codex executable.
 * _arguments combines prefix arguments, an optional session id and the prompt into an exec or exec
 * resume argument list, and _prepare_prompt and _fallback_prompt shape the prompt text. Both
 * construction and submit reject an unknown runtime. CodexLocationsTest injects temporary Windows
 * folders and a PATH. Its tests show _codex_command choosing between a copied packaged codex.exe,
 * node with the npm script, and a PATH search. Each test builds its folders before it creates the
 * service.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "core/codex_service.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Builds a service with the "workspace-write" sandbox and no callbacks. locations is moved into
// the options, so tests pass their injected folders by value.
CodexService make_service(bool chinese, const std::string& model = "",
                          CodexLocations locations = {}) {
    return CodexService(
        "workspace-write", {}, {},
        {.model = model, .chinese_mode = chinese, .locations = std::move(locations)});
}

// Each case gives the model setting, an optional session id and the expected arguments. A model is
// trimmed ("  gpt-5  " gives gpt-5), and an empty one adds no --model. "--" always comes right
// before the session id and the prompt.
TEST(CodexCommandLine, NewAndContinued) {
    struct Case {
        std::string model;
        std::optional<std::string> session;
        Args expected;
    };
    const std::vector<Case> cases{
        {"",
         std::nullopt,
         {"exec", "--json", "--skip-git-repo-check", "--sandbox", "workspace-write", "--", "P"}},
        {"  gpt-5  ",
         std::nullopt,
         {"exec", "--model", "gpt-5", "--json", "--skip-git-repo-check", "--sandbox",
          "workspace-write", "--", "P"}},
        // Continuing passes no model; the sandbox goes as a config override (resume has no
        // --sandbox, and without it Codex continues read-only).
        {"gpt-5",
         "thread-9",
         {"exec", "resume", "--json", "--skip-git-repo-check", "-c",
          "sandbox_mode=\"workspace-write\"", "--", "thread-9", "P"}},
        // A session id is never read as an option either.
        {"",
         "--last",
         {"exec", "resume", "--json", "--skip-git-repo-check", "-c",
          "sandbox_mode=\"workspace-write\"", "--", "--last", "P"}},
    };
    // A new service is built per case because the model is fixed at construction; streaming
    // c.model labels a failing case.
    for (const auto& c : cases) {
        auto service =
            std::make_unique<CodexService>("workspace-write", TaskCallback{}, LogCallback{},
                                           CodexServiceOptions{.model = c.model});
        EXPECT_EQ(service->_arguments({}, c.session, "P"), c.expected) << c.model;
    }
    // The setting stays one quoted TOML text, whatever it holds.
    auto odd = std::make_unique<CodexService>("x\" model=\"o3\\", TaskCallback{}, LogCallback{});
    // The quote and the backslash in the sandbox value come out as \" and \\, so the override
    // stays one sandbox_mode value and no model key appears.
    EXPECT_EQ(odd->_arguments({}, std::string("t"), "P"),
              (Args{"exec", "resume", "--json", "--skip-git-repo-check", "-c",
                    R"(sandbox_mode="x\" model=\"o3\\")", "--", "t", "P"}));
    auto service = std::make_unique<CodexService>("read-only", TaskCallback{}, LogCallback{});
    // Prefix arguments from the located command go first, unchanged, before exec. A prompt that
    // looks like a -c option stays text because it follows "--".
    EXPECT_EQ(service->_arguments({"/x/codex.js", "-c", "k=v"}, std::nullopt, "-csandbox_mode=x"),
              (Args{"/x/codex.js", "-c", "k=v", "exec", "--json", "--skip-git-repo-check",
                    "--sandbox", "read-only", "--", "-csandbox_mode=x"}));
}

// Built with no options, the service has Chinese mode on, and the instruction goes before the
// prompt with a blank line between. set_chinese_mode(false) takes effect for the next prepared
// prompt.
TEST(CodexCommandLine, ChineseModePrefixesThePrompt) {
    auto on = std::make_unique<CodexService>("workspace-write", TaskCallback{}, LogCallback{});
    EXPECT_EQ(on->_prepare_prompt("修复测试"),
              std::string(CHINESE_MODE_INSTRUCTION) + "\n\n修复测试");
    on->set_chinese_mode(false);
    EXPECT_EQ(on->_prepare_prompt("修复测试"), "修复测试");
}

// An empty history returns the request unchanged. Otherwise blank lines separate the introduction,
// the history and the label, and one line break separates the label from the request.
TEST(CodexCommandLine, FallbackPrompt) {
    EXPECT_EQ(CodexService::_fallback_prompt("", "do it"), "do it");
    EXPECT_EQ(CodexService::_fallback_prompt("用户：你好", "do it"),
              std::string(FALLBACK_INTRODUCTION) + "\n\n用户：你好\n\n" +
                  std::string(FALLBACK_REQUEST_LABEL) + "\ndo it");
}

// An unknown runtime throws std::invalid_argument both from the constructor options and from
// submit. After the failed submit no task is listed and the callback never ran, so the check comes
// before any task is created.
TEST(CodexCommandLine, UnsupportedRuntimeFailsConstructionAndSubmit) {
    EXPECT_THROW(CodexService("workspace-write", {}, {}, {.runtime = "other"}),
                 std::invalid_argument);
    std::vector<Task> seen;
    CodexService service("workspace-write", [&](const Task& t) { seen.push_back(t); }, {});
    try {
        service.submit("desktop", "p", "/tmp", {}, {}, std::nullopt, "gemini");
        FAIL();
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "不支持的 Codex 运行方式");
    }
    EXPECT_TRUE(service.list_tasks().empty());
    EXPECT_TRUE(seen.empty());
}

// ---- locating Codex in the Windows folders, with the folders injected ----

class CodexLocationsTest : public testing::Test {
  protected:
    // windows_stages turns on the Windows search steps on any host, and all three folders sit
    // under the temporary dir. Only Local is created, because the copy target lives under it.
    void SetUp() override {
        locations.windows_stages = true;
        locations.windows_apps = dir / "WindowsApps";
        locations.local_app_data = dir / "Local";
        locations.roaming_app_data = dir / "Roaming";
        fs::create_directories(*locations.local_app_data);
    }
    // Writes a fake codex.exe into a package folder at app/resources and returns its path.
    fs::path add_package(const std::string& folder, const std::string& content) {
        fs::path exe = locations.windows_apps / folder / "app" / "resources" / "codex.exe";
        test::write_text(exe, content);
        return exe;
    }
    // The place the located package executable is copied to and run from.
    fs::path target() const { return *locations.local_app_data / "QuenmoralAI/runtime/codex.exe"; }

    test::TempDir dir;
    CodexLocations locations;
    // PATH points at a folder that does not exist, so nothing installed on the host is found.
    // Tests that need PATH set their own.
    test::ScopedEnv path{"PATH", "/nonexistent-qm-bin"};
};

// Folder names compare as text, and "OpenAI.Codex_9" sorts after "OpenAI.Codex_10" because '9' >
// '1', so version nine wins. Other.App is not an OpenAI.Codex package. The command runs the copy
// at target() with no prefix arguments.
TEST_F(CodexLocationsTest, PackageNamesCompareAsPlainText) {
    add_package("OpenAI.Codex_10.0.0.0_x64__abc", "version ten");
    add_package("OpenAI.Codex_9.0.0.0_x64__abc", "version nine");
    add_package("Other.App_99_x64", "other");
    auto service = make_service(true, "", locations);
    auto command = service._codex_command();
    ASSERT_TRUE(command.executable);
    EXPECT_EQ(*command.executable, target());
    EXPECT_TRUE(command.prefix_args.empty());
    EXPECT_EQ(test::read_text(target()), "version nine");
}

TEST_F(CodexLocationsTest, CopyRefreshedOnlyWhenSizeOrTimeChanges) {
    fs::path source = add_package("OpenAI.Codex_1_x64__abc", "aaaa");
    auto service = make_service(true, "", locations);
    ASSERT_TRUE(service._installed_codex_command());
    // The copy takes the source's write time, which the later checks compare together with the
    // size.
    EXPECT_EQ(fs::last_write_time(target()), fs::last_write_time(source));

    // Same size and time: the copy stays as it is, even with other bytes.
    test::write_text(target(), "zzzz");
    // Setting the copy's time to the source's makes size and time match although the bytes differ.
    fs::last_write_time(target(), fs::last_write_time(source));
    ASSERT_TRUE(service._installed_codex_command());
    EXPECT_EQ(test::read_text(target()), "zzzz");

    // Same size, other time: copied again.
    fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds(5));
    ASSERT_TRUE(service._installed_codex_command());
    EXPECT_EQ(test::read_text(target()), "aaaa");

    // Other size: copied again.
    auto time = fs::last_write_time(source);
    // Four bytes become six, and restoring the old time leaves size as the only difference.
    test::write_text(source, "bbbbbb");
    fs::last_write_time(source, time);
    ASSERT_TRUE(service._installed_codex_command());
    EXPECT_EQ(test::read_text(target()), "bbbbbb");
}

TEST_F(CodexLocationsTest, NpmStageNeedsBothScriptAndNode) {
    fs::path bin = dir / "bin";
    fs::path node = bin / "node";
    test::write_text(node, "#!/bin/sh\n");
    fs::permissions(node, fs::perms::owner_all);
    // Replaces the fixture's PATH with the folder that holds the fake node.
    test::ScopedEnv with_node("PATH", bin.string());
    auto service = make_service(true, "", locations);

    // Node alone: the npm stage is skipped, and nothing else is found.
    EXPECT_FALSE(service._codex_command().executable);

    fs::path script = *locations.roaming_app_data / "npm/node_modules/@openai/codex/bin/codex.js";
    test::write_text(script, "// codex");
    auto command = service._codex_command();
    ASSERT_TRUE(command.executable);
    EXPECT_EQ(*command.executable, node);
    // The executable is node from PATH; the script path and the context window override lead the
    // prefix arguments.
    EXPECT_EQ(command.prefix_args, (Args{script.string(), "-c", "model_context_window=30000000"}));
}

// With both names on PATH, the Windows stages pick codex.exe. With windows_stages off, plain codex
// is picked and the package added afterwards is not looked at.
TEST_F(CodexLocationsTest, SearchPathOrderAndOtherSystems) {
    fs::path bin = dir / "bin";
    for (const char* name : {"codex", "codex.exe"}) {
        test::write_text(bin / name, "#!/bin/sh\n");
        fs::permissions(bin / name, fs::perms::owner_all);
    }
    test::ScopedEnv with_bin("PATH", bin.string());
    auto windows = make_service(true, "", locations);
    EXPECT_EQ(*windows._codex_command().executable, bin / "codex.exe");

    // A copy, so windows_stages is the only difference from the first service.
    CodexLocations elsewhere = locations;
    elsewhere.windows_stages = false;
    add_package("OpenAI.Codex_1_x64__abc", "ignored here");
    auto other = make_service(true, "", elsewhere);
    EXPECT_EQ(*other._codex_command().executable, bin / "codex");
}

}  // namespace
}  // namespace qm
