// The phone page in Debian's Chromium at a phone's size, against the real gateway, the real task
// service and the real Codex CLI (whose Responses endpoint is a fake on 127.0.0.1). The browser
// side lives in tests/browser/phone_page.mjs; its pictures go to <build>/screenshots.
#include <gtest/gtest.h>

#include "core/remote_gateway/remote_gateway.h"
#include "platform/process.h"
#include "support/fake_responses_server.h"
#include "support/raw_http.h"
#include "support/task_watcher.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Key placed as QUENMORAL_CODEX_API_KEY into every environment the runtime manager builds for the
// service's runs in SetUp.
constexpr const char* API_KEY = "sk-test-phone-page";
// Screenshots the browser script must produce in screenshot_dir. SetUp deletes them first, so the
// final existence check passes only for files written by this run.
constexpr const char* PICTURES[] = {"phone-page-unpaired.png", "phone-page-tasks.png",
                                    "phone-page-revoked.png"};

class PhonePageBrowserTest : public testing::Test {
  protected:
    void SetUp() override {
        // Without node neither the codex shim in peers_bin_dir nor the puppeteer script can run,
        // so the test is skipped. The other missing prerequisites below fail hard, each with a
        // setup hint.
        if (!platform::find_executable("node"))
            GTEST_SKIP() << "Node is not installed, so neither Codex nor the browser can run here";
        ASSERT_TRUE(fs::exists(test::peers_bin_dir() / "codex"))
            << "the pinned test peers are missing: run `npm ci` in tests/peers";
        ASSERT_TRUE(fs::exists(test::peers_dir() / "node_modules" / "puppeteer-core"))
            << "puppeteer-core is missing: run `npm ci` in tests/peers";
        ASSERT_TRUE(fs::exists(chromium)) << "Chromium is missing: run scripts/bootstrap";
        server.write_codex_config(codex_home);
        fs::create_directories(project);
        fs::create_directories(test::screenshot_dir());
        for (const char* picture : PICTURES)
            fs::remove(test::screenshot_dir() / picture);
        // Puts the pinned peers folder ahead of the inherited PATH, so the service's child
        // processes find that codex first. It is kept as a member so the change lasts for the
        // whole test.
        path_env = std::make_unique<test::ScopedEnv>(
            "PATH", test::peers_bin_dir().string() + ":" + platform::get_env("PATH").value_or(""));
        settings.remote_host = "127.0.0.1";
        // The phone keeps its token per address, so the restarted gateway needs the same port.
        settings.remote_port = test::port_outside_outgoing_range();
        settings.workspace = project.string();
        // The project folder is the only workspace the gateway is allowed to accept.
        settings.allowed_workspaces = {project.string()};

        auto manager = std::make_shared<CodexRuntimeManager>();
        const std::string home = codex_home.string();
        CodexServiceOptions options;
        // Each run's environment comes from the manager with the test key added, then CODEX_HOME
        // is forced to the folder that write_codex_config filled. The CLI therefore reads the
        // config pointing at the local Responses server.
        options.environment_provider = [manager, home](const std::string& runtime) {
            Environment env = manager->environment(runtime, {{"QUENMORAL_CODEX_API_KEY", API_KEY}});
            env["CODEX_HOME"] = home;
            return env;
        };
        options.runtime_manager = manager;
        service = std::make_unique<CodexService>("workspace-write", watcher.callback(),
                                                 watcher.log_callback(), std::move(options));
    }

    void TearDown() override {
        // The gateway was built over *service, so it is destroyed before the service it was given.
        gateway.reset();
        service.reset();
    }

    // Runs one phase of the browser script; its output explains any failure.
    void run_browser(const std::string& phase, const std::string& code) {
        const auto node = platform::find_executable("node");
        // Arguments follow the order phone_page.mjs reads them: phase, page address on the
        // gateway's actual port, pairing code, screenshot folder, browser profile and peers
        // folder. The same profile path is passed to every phase, so later phases see what earlier
        // ones stored.
        auto child = platform::ChildProcess::start(
            {*node,
             {(test::source_dir() / "tests" / "browser" / "phone_page.mjs").string(), phase,
              "http://127.0.0.1:" + std::to_string(gateway->state().port) + "/", code,
              test::screenshot_dir().string(), profile.string(), test::peers_dir().string()},
             platform::current_environment(),
             dir.path()});
        std::string output, line;
        // All output is drained before wait, so the child cannot stall on a full pipe. It is then
        // shown if the exit code is not 0.
        while (child->read_line(line))
            output += line + "\n";
        EXPECT_EQ(child->wait(), 0) << output;
    }

    test::TempDir dir;
    fs::path codex_home = dir / "codex-home";
    fs::path project = dir / "手机项目";
    fs::path profile = dir / "chromium-profile";
    fs::path chromium = platform::get_env("CHROMIUM").value_or("/usr/bin/chromium");
    test::FakeResponsesServer server;
    test::TaskWatcher watcher;
    std::unique_ptr<test::ScopedEnv> path_env;
    AppSettings settings{default_settings_values(), dir / "config.json"};
    AuditStore audit{dir / "data" / "audit.db"};
    std::unique_ptr<CodexService> service;
    std::unique_ptr<RemoteGateway> gateway;
};

TEST_F(PhonePageBrowserTest, PairSendListStopReloadAndLoseTheDevice) {
    test::FakeReply first;
    // The first task's output text carries script markup and an ampersand.
    first.text = "页面已写好：<script>window.__fromOutput = 1</script> & 完成";
    server.queue_reply(first);
    // The second task runs a command, then keeps Codex waiting until the phone stops it.
    test::FakeReply command;
    command.text = "";
    // No text and one shell call, so the second task runs ls -a before its next request.
    command.items = {test::shell_call("call_1", "ls -a")};
    server.queue_reply(command);
    test::FakeReply slow;
    // Every later request waits two minutes, far longer than the browser phase. The second task is
    // therefore still running when the page stops it.
    slow.delay = 120s;
    server.set_default_reply(slow);

    gateway = std::make_unique<RemoteGateway>(*service, settings, audit, LogCallback{});
    const GatewayState state = gateway->start();
    run_browser("pair", state.pairing_code);

    // Index 1 is the first task sent from the phone, which completed; index 0 is the one stopped
    // mid-run. This shows list_tasks puts the newest first.
    const std::vector<Task> tasks = service->list_tasks();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[1].channel, "remote");
    EXPECT_EQ(tasks[1].status, STATUS_DONE);
    EXPECT_EQ(tasks[0].status, STATUS_FAILED) << "stopped while running, so its run failed";
    EXPECT_EQ(audit.recent().front().message, "设备已配对：My iPhone");

    // The program starts again without the device file, on the same address.
    gateway.reset();
    // Deleting devices.json forgets the pairing while the browser profile still holds its token.
    // The revoked phase needs no pairing code, hence "-".
    fs::remove(dir / "data" / "devices.json");
    gateway = std::make_unique<RemoteGateway>(*service, settings, audit, LogCallback{});
    // The port must match, because the phone keeps its token per address.
    ASSERT_EQ(gateway->start().port, state.port);
    run_browser("revoked", "-");

    for (const char* picture : PICTURES)
        EXPECT_TRUE(fs::exists(test::screenshot_dir() / picture)) << picture;
}

}  // namespace
}  // namespace qm
