// FeishuLibrary against the stand-in lark-cli (tests/fakes/programs/lark_cli_stand_in.cpp),
// which checks command lines the way the real tool does and records every start.

#include "core/feishu_library.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Fixture that runs FeishuLibrary against the lark_cli_stand_in program in a fresh temp dir. The
// program reads scenario.json from LARK_STAND_IN_DIR to decide its answers and appends one JSON
// line per start to calls.jsonl. settings_ is backed by config.json in the same dir, so
// saved_profile can see what the library wrote.
class FeishuLibraryTest : public testing::Test {
  protected:
    // Members are initialised in declaration order, not in the order of this list. dir and
    // scenario are therefore ready before the environment variables that use dir, and settings_
    // comes last. HERMES_HOME, OPENCLAW_HOME and LARK_CHANNEL are set only so
    // EnvironmentLeavesOutTheProfileStoreSwitches can show they are not passed on.
    FeishuLibraryTest()
        : path_(std::string("PATH"), (dir / "bin").string() + ":/usr/bin:/bin"),
          stand_in_(std::string("LARK_STAND_IN_DIR"), dir.path().string()),
          hermes_(std::string("HERMES_HOME"), std::string("/tmp/hermes")),
          openclaw_(std::string("OPENCLAW_HOME"), std::string("/tmp/openclaw")),
          channel_(std::string("LARK_CHANNEL"), std::string("1")),
          settings_(default_settings_values(), dir / "config.json") {
        fs::create_directories(dir / "bin");
        // Linked under the name lark-cli in bin, which PATH puts first, so the library finds it by
        // name.
        fs::create_symlink(test::fake_program_dir("lark_cli_stand_in") / "lark_cli_stand_in",
                           dir / "bin/lark-cli");
        // Default listing with "quenmoral-ai" active, so most tests below expect "--profile
        // quenmoral-ai" in front of each command.
        scenario["profile list"] = {
            {"stdout",
             R"([{"name":"other","active":false},{"name":"quenmoral-ai","active":true}])"}};
    }

    // The scenario is written just before each FeishuLibrary is built. Tests edit scenario and
    // then call library() again, so each construction sees the latest answers. timeouts defaults
    // to the library's own values.
    FeishuLibrary library(FeishuTimeouts timeouts = {}) {
        test::write_text(dir / "scenario.json", scenario.dump());
        return FeishuLibrary(settings_, timeouts);
    }

    // Parses every recorded start in order. Tests read argv, cwd and env from each entry. If no
    // start was recorded, the file does not open and the result is empty.
    std::vector<json> calls() const {
        std::vector<json> result;
        std::ifstream in(dir / "calls.jsonl");
        for (std::string line; std::getline(in, line);) {
            result.push_back(json::parse(line));
        }
        return result;
    }

    // Returns "(not saved)" when config.json does not exist, which lets ProfileChoice tell "used
    // but not written" from "written".
    std::string saved_profile() const {
        if (!fs::exists(dir / "config.json")) {
            return "(not saved)";
        }
        return json::parse(test::read_text(dir / "config.json"))["feishu_cli_profile"];
    }

    // Returns the message of a FeishuLibraryError, or "(no failure)" if the operation returns
    // normally; any other exception propagates and fails the test.
    template <typename F>
    std::string failure_of(F&& operation) {
        try {
            operation();
        } catch (const FeishuLibraryError& e) {
            return e.what();
        }
        return "(no failure)";
    }

    test::TempDir dir{"qm-lark"};
    json scenario = json::object();

  private:
    // Private so no test replaces them; they hold the environment for the fixture's whole
    // lifetime.
    test::ScopedEnv path_, stand_in_, hermes_, openclaw_, channel_;

  protected:
    AppSettings settings_;
};

// How the profile is chosen from the listing. A preferred name that is present (after trimming) is
// used and nothing is saved. Otherwise the active entry is used and saved, or the first entry if
// none is active. An empty or unparsable listing gives no profile.
TEST_F(FeishuLibraryTest, ProfileChoice) {
    const struct {
        const char* name;
        const char* preference;
        const char* listing;
        const char* used;
        const char* saved;
    } cases[] = {
        {"preferred present", "other", R"([{"name":"x","active":true},{"name":"other"}])", "other",
         "(not saved)"},
        {"second active", "gone", R"([{"name":"a"},{"name":"b","active":true}])", "b", "b"},
        {"none active", " ", R"([{"name":"first"},{"name":"b"}])", "first", "first"},
        {"preference trimmed", " other ", R"([{"name":"other"}])", "other", "(not saved)"},
        {"empty list", "p", "[]", "", "(not saved)"},
        {"garbage", "p", "Error: config broken", "", "(not saved)"},
    };
    for (const auto& c : cases) {
        // Both files are removed so each case starts with no saved settings and no recorded calls.
        fs::remove(dir / "config.json");
        fs::remove(dir / "calls.jsonl");
        settings_.feishu_cli_profile = c.preference;
        scenario["profile list"] = {{"stdout", c.listing}};
        // A status answer for the second call, made only when a profile was chosen.
        scenario["auth status"] = {{"stdout", R"({"identity":"user"})"}};
        const FeishuStatus status = library().status();
        EXPECT_EQ(status.profile, c.used) << c.name;
        EXPECT_EQ(saved_profile(), c.saved) << c.name;
        const auto recorded = calls();
        ASSERT_FALSE(recorded.empty()) << c.name;
        EXPECT_EQ(recorded[0]["argv"], json({"profile", "list"})) << c.name;
        // With a profile, exactly two starts happen: the listing, then auth status under that
        // profile. Without one, the status reports the app as not configured, yet still as
        // installed, because the tool ran.
        if (*c.used != '\0') {
            ASSERT_EQ(recorded.size(), 2u) << c.name;
            EXPECT_EQ(recorded[1]["argv"], json({"--profile", c.used, "auth", "status", "--json"}))
                << c.name;
        } else {
            EXPECT_EQ(status.message, "尚未配置飞书应用") << c.name;
            EXPECT_TRUE(status.installed) << c.name;
        }
    }
}

// auth status answers in several shapes. "Expired" found anywhere in the nested answer, ok:false,
// and a missing user whose message mentions an expired refresh token all count as expired. A
// missing or not-ready user counts as not yet connected. A failing run reports the error message
// from its stderr JSON.
TEST_F(FeishuLibraryTest, StatusAnswers) {
    const struct {
        const char* name;
        json answer;
        const char* message;
        bool connected;
    } cases[] = {
        {"old tool valid",
         {{"stdout", R"({"identity":"user","tokenStatus":"valid"})"}},
         "飞书已连接",
         true},
        {"new tool ready",
         {{"stdout", R"({"identity":"user","identities":{"user":{"status":"ready"}}})"}},
         "飞书已连接",
         true},
        {"nested Expired",
         {{"stdout", R"({"ok":true,"identities":{"user":{"note":["token Expired"]}}})"}},
         "飞书授权已过期",
         false},
        {"ok false", {{"stdout", R"({"ok":false})"}}, "飞书授权已过期", false},
        {"no user logged in",
         {{"stdout", R"j({"identity":"none","identities":{"user":{"status":"missing",)j"
                     R"j("message":"User identity: missing (no user logged in)"}}})j"}},
         "尚未连接飞书资料库",
         false},
        {"user not ready",
         {{"stdout", R"({"identity":"bot","identities":{"user":{"status":"needs_refresh"}}})"}},
         "尚未连接飞书资料库",
         false},
        {"refresh token expired",
         {{"stdout", R"j({"identity":"none","identities":{"user":{"status":"missing",)j"
                     R"j("message":"User identity: missing (refresh token expired)"}}})j"}},
         "飞书授权已过期",
         false},
        {"tool error",
         {{"stderr", R"({"ok":false,"error":{"message":"keychain locked"}})"}, {"exit", 3}},
         "keychain locked",
         false},
    };
    for (const auto& c : cases) {
        scenario["auth status"] = c.answer;
        // status(true) adds --verify to the command, which is checked on the last recorded call
        // after the loop.
        const FeishuStatus status = library().status(true);
        EXPECT_EQ(status.message, c.message) << c.name;
        EXPECT_EQ(status.connected, c.connected) << c.name;
        EXPECT_TRUE(status.installed) << c.name;
        EXPECT_EQ(status.profile, "quenmoral-ai") << c.name;
    }
    // calls.jsonl is not cleared between cases, so back() is the last case's auth status start.
    EXPECT_EQ(calls().back()["argv"],
              json({"--profile", "quenmoral-ai", "auth", "status", "--json", "--verify"}));
}

// With the lark-cli link removed, each operation fails with its own message. complete_auth with a
// blank code gives a different message than with a real code, so the code is checked before the
// missing tool.
TEST_F(FeishuLibraryTest, WithoutTheToolEveryOperationSaysSoItsWay) {
    fs::remove(dir / "bin/lark-cli");
    FeishuLibrary lib = library();
    const FeishuStatus status = lib.status();
    EXPECT_FALSE(status.installed);
    EXPECT_EQ(status.message, "尚未配置飞书应用");
    EXPECT_EQ(failure_of([&] { lib.begin_auth(); }), "尚未配置飞书开放平台应用");
    EXPECT_EQ(failure_of([&] { lib.search("x"); }), "请先连接飞书资料库");
    EXPECT_EQ(failure_of([&] { lib.complete_auth("code"); }), "未安装飞书连接组件");
    EXPECT_EQ(failure_of([&] { lib.complete_auth("  "); }), "授权信息已失效，请重新连接");
}

// The URL comes from verification_url, otherwise from verification_uri_complete in preference to
// verification_uri. An answer without either URL, or without a device code, is a failure.
TEST_F(FeishuLibraryTest, LoginSteps) {
    const struct {
        json answer;
        const char* url;
    } cases[] = {
        {{{"stdout", R"({"verification_url":"https://a/1","device_code":"D1","expires_in":600})"}},
         "https://a/1"},
        {{{"stdout",
           R"({"verification_uri":"https://a/3","verification_uri_complete":"https://a/2","device_code":"D1"})"}},
         "https://a/2"},
        {{{"stdout", R"({"verification_uri":"https://a/3","device_code":"D1"})"}}, "https://a/3"},
        {{{"stdout", R"({"device_code":"D1"})"}}, nullptr},
        {{{"stdout", R"({"verification_url":"https://a/1"})"}}, nullptr},
    };
    for (const auto& c : cases) {
        scenario["auth login"] = c.answer;
        FeishuLibrary lib = library();
        if (c.url == nullptr) {
            EXPECT_EQ(failure_of([&] { lib.begin_auth(); }), "飞书没有返回授权地址");
            continue;
        }
        const FeishuAuthRequest request = lib.begin_auth();
        EXPECT_EQ(request.verification_url, c.url);
        EXPECT_EQ(request.device_code, "D1");
    }
    // begin_auth asks for the drive domain with the recommended scopes and does not wait for the
    // user (--no-wait).
    EXPECT_EQ(calls().back()["argv"],
              json({"--profile", "quenmoral-ai", "auth", "login", "--domain", "drive",
                    "--recommend", "--no-wait", "--json"}));

    scenario["auth login finish"] = {
        {"stdout", R"({"event":"authorization_complete","user_open_id":"ou_1"})"}};
    // The device code is trimmed from " D1 " to "D1", and the tool's JSON answer is returned as it
    // is.
    const json done = library().complete_auth(" D1 ");
    EXPECT_EQ(done["user_open_id"], "ou_1");
    EXPECT_EQ(calls().back()["argv"], json({"--profile", "quenmoral-ai", "auth", "login",
                                            "--device-code", "D1", "--json"}));

    // Without any profile the finishing step runs without the option.
    scenario["profile list"] = {{"stdout", "[]"}};
    library().complete_auth("D2");
    EXPECT_EQ(calls().back()["argv"], json({"auth", "login", "--device-code", "D2", "--json"}));
}

// Result lists may be a bare array, items, data.items or data.results. An empty items array is
// used even when data holds entries. A missing title falls back to a fixed name. Log lines before
// the JSON are skipped.
TEST_F(FeishuLibraryTest, SearchShapesAndCommandLine) {
    const struct {
        const char* name;
        std::string stdout_text;
        std::vector<std::string> names;
    } cases[] = {
        {"array", R"([{"title":"a"},{"name":"b"}])", {"a", "b"}},
        {"items", R"({"items":[{"title":"a"}]})", {"a"}},
        {"data items", R"({"data":{"items":[{"title":"d"}]}})", {"d"}},
        {"empty items hide data", R"({"items":[],"data":{"items":[{"title":"d"}]}})", {}},
        {"untitled", R"({"items":[{"edit_time":1700000000}]})", {"未命名资料"}},
        {"real envelope",
         R"({"ok":true,"identity":"user","data":{"total":1,"results":[{"title":"计划","result_meta":{"token":"doxcn1","url":"https://x/doxcn1"}}]}})",
         {"计划"}},
        {"log lines first",
         "Searching...\n"
         R"({"items":[{"title":"a"}]})",
         {"a"}},
    };
    for (const auto& c : cases) {
        scenario["drive +search"] = {{"stdout", c.stdout_text}};
        // Outer spaces are trimmed. The inner space, & and angle brackets stay in one argument, as
        // the expected argv shows.
        const auto items = library().search("  季度 报告 & <x> ");
        std::vector<std::string> names;
        for (const auto& item : items) {
            names.push_back(item.at("name"));
        }
        EXPECT_EQ(names, c.names) << c.name;
    }
    // Twenty results per page, newest edits first.
    EXPECT_EQ(calls().back()["argv"],
              json({"--profile", "quenmoral-ai", "drive", "+search", "--as", "user", "--query",
                    "季度 报告 & <x>", "--page-size", "20", "--sort", "edit_time", "--json"}));

    scenario["drive +search"] = {
        {"stdout",
         R"({"data":{"results":[{"title":"t","result_meta":{"token":"doxcn1","url":"https://x/doxcn1"}}]}})"}};
    // Entries from data.results take token and url from their result_meta.
    const auto real = library().search("");
    ASSERT_EQ(real.size(), 1u);
    EXPECT_EQ(real[0].at("token"), "doxcn1");
    EXPECT_EQ(real[0].at("url"), "https://x/doxcn1");
    // Index 7: argv holds --profile, the profile name, drive, +search, --as, user and --query
    // before the keyword.
    EXPECT_EQ(calls().back()["argv"][7], "");  // an empty keyword is still an argument

    // Text after the JSON makes the whole answer unrecognisable, unlike text before it.
    scenario["drive +search"] = {{"stdout", R"({"items":[{"title":"a"}]} and more)"}};
    EXPECT_EQ(failure_of([&] { library().search("x"); }), "飞书返回内容无法识别");
}

// A name full of shell metacharacters and non-ASCII text must reach the tool unchanged as one
// argument. The tool runs inside the file's folder and gets only the bare file name.
TEST_F(FeishuLibraryTest, UploadPassesOddNamesUnchangedFromTheFilesFolder) {
    const std::string name = "a&b %PATH% ^|<>'\" 报告.txt";
    fs::create_directories(dir / "docs");
    test::write_text(dir / "docs" / name, "content");
    const json answer = library().upload((dir / "docs" / name).string());
    EXPECT_EQ(answer["data"]["file_name"], name);
    const json call = calls().back();
    EXPECT_EQ(call["argv"], json({"--profile", "quenmoral-ai", "drive", "+upload", "--as", "user",
                                  "--file", name, "--json"}));
    // Compared with the canonical folder path, which is the form the recorded cwd is expected to
    // hold.
    EXPECT_EQ(call["cwd"], fs::canonical(dir / "docs").string());

    // A folder token adds --folder-token after --json.
    library().upload((dir / "docs" / name).string(), "fldcn9");
    EXPECT_EQ(calls().back()["argv"],
              json({"--profile", "quenmoral-ai", "drive", "+upload", "--as", "user", "--file", name,
                    "--json", "--folder-token", "fldcn9"}));

    // A missing path and a directory both count as "no file to upload".
    EXPECT_EQ(failure_of([&] { library().upload((dir / "missing.txt").string()); }),
              "没有找到要上传的文件");
    EXPECT_EQ(failure_of([&] { library().upload((dir / "docs").string()); }),
              "没有找到要上传的文件");
}

// The token " doxcn1 " is trimmed. The missing new/deeper folders are created, and the tool runs
// there with --output set to the bare file name and --overwrite. The full target path is returned,
// and the file holds what the program wrote for that token.
TEST_F(FeishuLibraryTest, DownloadMakesTheFolderAndChecksTheFile) {
    const fs::path target = dir / "new/deeper/计划 & 总结.docx";
    const std::string saved = library().download(" doxcn1 ", target.string());
    EXPECT_EQ(saved, target.string());
    EXPECT_EQ(test::read_text(target), "downloaded doxcn1");
    const json call = calls().back();
    EXPECT_EQ(call["argv"], json({"--profile", "quenmoral-ai", "drive", "+download", "--as", "user",
                                  "--file-token", "doxcn1", "--output", "计划 & 总结.docx",
                                  "--overwrite", "--json"}));
    EXPECT_EQ(call["cwd"], (dir / "new/deeper").string());

    // write_file false makes the program report success without creating the file, so the library
    // must check for the file itself.
    scenario["drive +download"] = {{"stdout", R"({"ok":true})"}, {"write_file", false}};
    EXPECT_EQ(failure_of([&] { library().download("t", (dir / "none.bin").string()); }),
              "飞书已返回成功，但没有找到下载文件");
    EXPECT_EQ(failure_of([&] { library().download("  ", (dir / "x").string()); }),
              "请选择要下载的资料");
    // With an empty listing there is no profile, so the download is refused before the tool runs.
    scenario["profile list"] = {{"stdout", "[]"}};
    EXPECT_EQ(failure_of([&] { library().download("t", (dir / "x").string()); }),
              "请先连接飞书资料库");
}

// complete_auth is used to exercise answer parsing. JSON on stderr is used when stdout holds only
// {}. On a non-zero exit, error.message comes before error.hint, then a plain message, then
// trimmed stderr text, then trimmed stdout text, then a generic failure.
TEST_F(FeishuLibraryTest, AnswersAndFailuresOfTheTool) {
    const struct {
        const char* name;
        json answer;
        const char* expected;  // the failure, or the answer's dump
    } cases[] = {
        {"stderr json when stdout is empty",
         {{"stdout", "{}"}, {"stderr", "Uploading\n{\"from\":\"stderr\"}"}},
         R"({"from":"stderr"})"},
        {"no json at all", {{"stdout", "done."}}, "飞书返回内容无法识别"},
        {"error message",
         {{"stderr", R"({"ok":false,"error":{"message":"M","hint":"H"}})"}, {"exit", 1}},
         "M"},
        {"error hint", {{"stderr", R"({"error":{"hint":"H"}})"}, {"exit", 3}}, "H"},
        {"plain message", {{"stdout", R"({"message":"M2"})"}, {"exit", 1}}, "M2"},
        {"stderr text",
         {{"stderr", "  Error: unknown flag: --json \n"}, {"exit", 1}},
         "Error: unknown flag: --json"},
        {"stdout text", {{"stdout", " partial output "}, {"exit", 4}}, "partial output"},
        {"nothing", {{"exit", 5}}, "飞书操作失败"},
        // {"title":"ok<FF>"}: the invalid byte is replaced
        {"invalid utf-8",
         {{"stdout_hex", "7b227469746c65223a226f6bff227d"}},
         "{\"title\":\"ok\uFFFD\"}"},
    };
    for (const auto& c : cases) {
        scenario["auth login finish"] = c.answer;
        std::string got;
        try {
            got = library().complete_auth("D").dump();
        } catch (const FeishuLibraryError& e) {
            got = e.what();
        }
        // got holds either the dumped answer or the failure text, so a single comparison covers
        // both outcomes.
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// One status() starts the tool twice (listing and auth status). Each recorded environment must
// equal PATH alone.
TEST_F(FeishuLibraryTest, EnvironmentLeavesOutTheProfileStoreSwitches) {
    library().status();
    ASSERT_EQ(calls().size(), 2u);
    for (const json& call : calls()) {
        // HERMES_HOME, OPENCLAW_HOME and LARK_CHANNEL were set for this test.
        EXPECT_EQ(call["env"], json({{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}}));
    }
}

// The finishing step's 3 s sleep stays under its 6000 ms limit and succeeds. The status call's 30
// s sleep exceeds its limit and must throw. Both steps together must take well under the 30 s
// sleep.
TEST_F(FeishuLibraryTest, EachStepHasItsOwnTimeOut) {
    // Scaled down: the finishing step may take twice as long as the others.
    const FeishuTimeouts timeouts{2000ms, 6000ms, 6000ms};
    scenario["auth login finish"] = {{"stdout", "{\"done\":true}"}, {"sleep_ms", 3000}};
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(library(timeouts).complete_auth("D")["done"], true);

    scenario["auth status"] = {{"stdout", "{}"}, {"sleep_ms", 30000}};
    EXPECT_THROW(library(timeouts).status(), std::runtime_error);
    // Ended at its time-out, not after the stand-in's 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 25s);
}

}  // namespace
}  // namespace qm
