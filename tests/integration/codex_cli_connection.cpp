// End to end with the real Codex CLI: the configuration our manager writes makes Codex talk to
// the user's endpoint with the stored key, and that key shows up in no file and no command line.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/codex_config.h"
#include "core/secret_store.h"
#include "core/settings.h"
#include "platform/process.h"
#include "support/fake_responses_server.h"
#include "support/test_env.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::test::ScopedEnv;
using qm::test::TempDir;

constexpr const char* KEY = "sk-e2e-7f3a9c1d5b2e8f40";

// Every regular file below `folder` whose bytes contain `needle`.
std::vector<fs::path> files_containing(const fs::path& folder, const std::string& needle) {
    std::vector<fs::path> found;
    for (const auto& entry :
         fs::recursive_directory_iterator(folder, fs::directory_options::skip_permission_denied)) {
        if (!entry.is_regular_file())
            continue;
        const std::string content = qm::test::read_text(entry.path());
        if (content.find(needle) != std::string::npos)
            found.push_back(entry.path());
    }
    return found;
}

// Command lines of all processes now running that contain `needle`.
std::vector<std::string> command_lines_containing(const std::string& needle) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (line.find(needle) != std::string::npos) {
            for (char& c : line) {
                if (c == '\0')
                    c = ' ';
            }
            found.push_back(name + ": " + line);
        }
    }
    return found;
}

TEST(CodexCliConnection, AppliedConfigurationReachesTheEndpointWithTheStoredKey) {
    const fs::path codex = qm::test::peers_bin_dir() / "codex";
    if (!qm::platform::find_executable("node")) {
        GTEST_SKIP() << "Node is not installed; the Codex CLI peer cannot run";
    }
    if (!fs::exists(codex)) {
        GTEST_SKIP() << "the pinned Codex CLI is not installed in tests/peers (npm ci there)";
    }

    TempDir root{"qm-codex-e2e"};
    const fs::path codex_home = root / "codex-home";
    const fs::path work = root / "project";
    fs::create_directories(work);
    ScopedEnv codex_home_env{"CODEX_HOME", codex_home.string()};
    ScopedEnv own_home{"QUENMORAL_CODEX_HOME", std::nullopt};
    ScopedEnv inherited_key{"QUENMORAL_CODEX_API_KEY", std::nullopt};
    ScopedEnv openai_key{"OPENAI_API_KEY", std::nullopt};

    qm::test::FakeResponsesServer server;
    qm::test::FakeReply reply;
    reply.text = "端到端回复已收到";
    // Long enough to look at the running processes' command lines.
    reply.delay = 1500ms;
    server.set_default_reply(reply);

    qm::AppSettings settings{qm::default_settings_values(), root / "app" / "config.json"};
    qm::SecretStore secrets{root / "app" / "data" / "secrets.json"};
    qm::CodexConfigManager manager(settings, secrets);
    manager.apply(server.base_url(), KEY, "gpt-5-codex");
    {
        // Test-only: no retries, so a failure ends the run at once.
        std::ofstream append(codex_home / "config.toml", std::ios::app);
        append << "request_max_retries = 0\nstream_max_retries = 0\n";
    }

    qm::platform::LaunchSpec spec;
    spec.executable = codex;
    spec.arguments = {"exec",      "--json",          "--skip-git-repo-check",
                      "--sandbox", "workspace-write", "请只回复：收到"};
    spec.environment = manager.environment();
    spec.working_directory = work;
    for (const auto& argument : spec.arguments) {
        ASSERT_EQ(argument.find(KEY), std::string::npos);
    }
    ASSERT_EQ(spec.environment.at("QUENMORAL_CODEX_API_KEY"), KEY);

    auto child = qm::platform::ChildProcess::start(spec);
    // Bounded: a hung CLI is ended after a minute.
    std::mutex mutex;
    std::condition_variable finished_changed;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!finished_changed.wait_for(lock, 60s, [&] { return finished; })) {
            child->terminate();
        }
    });
    std::vector<std::string> leaked_command_lines;
    std::atomic<bool> inspected{false};
    std::thread inspector([&] {
        // While Codex waits for the endpoint's answer, its processes are all alive.
        if (server.wait_for_response_requests(1, 30s)) {
            leaked_command_lines = command_lines_containing(KEY);
            inspected = true;
        }
    });

    std::vector<std::string> lines;
    std::string line;
    while (child->read_line(line)) {
        lines.push_back(line);
    }
    const int exit_code = child->wait();
    {
        std::lock_guard lock(mutex);
        finished = true;
    }
    finished_changed.notify_all();
    watchdog.join();
    inspector.join();

    std::string transcript;
    for (const auto& l : lines)
        transcript += l + "\n";
    EXPECT_EQ(exit_code, 0) << transcript;

    bool answered = false;
    for (const auto& l : lines) {
        const auto event = nlohmann::json::parse(l, nullptr, false);
        if (event.is_object() && event.value("type", "") == "item.completed" &&
            event["item"].value("type", "") == "agent_message") {
            answered = event["item"].value("text", "") == "端到端回复已收到";
        }
    }
    EXPECT_TRUE(answered) << transcript;

    const auto requests = server.response_requests();
    ASSERT_FALSE(requests.empty()) << transcript;
    EXPECT_EQ(requests[0].path, "/v1/responses");
    EXPECT_EQ(requests[0].headers.at("authorization"), std::string("Bearer ") + KEY);

    // The scan does see running programs' command lines (its own, for one).
    std::ifstream self("/proc/self/cmdline", std::ios::binary);
    std::string own_name;
    std::getline(self, own_name, '\0');
    EXPECT_FALSE(command_lines_containing(own_name).empty());
    EXPECT_TRUE(inspected);
    EXPECT_TRUE(leaked_command_lines.empty()) << leaked_command_lines.front();
    // Codex kept its own state there too: sessions and its database are part of the scan.
    EXPECT_TRUE(fs::exists(codex_home / "sessions")) << transcript;
    const auto leaked_files = files_containing(root.path(), KEY);
    EXPECT_TRUE(leaked_files.empty()) << leaked_files.front();
    EXPECT_EQ(transcript.find(KEY), std::string::npos);
}

}  // namespace
