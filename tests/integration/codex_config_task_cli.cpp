// End to end as the window does it: the connection dialog's test and apply write Codex's
// configuration, then the task service (whose environment comes from the configuration
// manager) runs the real Codex CLI. The endpoint gets the stored key as a bearer token, and
// the key is in no file the program writes and on no command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/audit.h"
#include "core/codex_config.h"
#include "core/codex_service.h"
#include "core/secret_store.h"
#include "core/settings.h"
#include "core/user_presenter.h"
#include "platform/process.h"
#include "support/fake_responses_server.h"
#include "support/task_watcher.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* KEY = "sk-window-e2e-3c9d0b7a61f2";

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct CommandLine {
    std::string pid;
    std::string text;  // arguments joined by blanks
};

std::vector<CommandLine> all_command_lines() {
    std::vector<CommandLine> lines;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        std::string text = file_bytes(entry.path() / "cmdline");
        std::replace(text.begin(), text.end(), '\0', ' ');
        if (!text.empty()) {
            lines.push_back({name, text});
        }
    }
    return lines;
}

TEST(CodexConfigTaskCli, AppliedConfigurationRunsTasksWithTheKeyOnlyInTheEnvironment) {
    if (!platform::find_executable("node")) {
        GTEST_SKIP() << "Node is not installed, so the real Codex CLI cannot run here";
    }
    ASSERT_TRUE(fs::exists(test::peers_bin_dir() / "codex"))
        << "the pinned Codex CLI is missing: run `npm ci` in tests/peers";

    test::TempDir root{"qm-config-task"};
    const fs::path codex_home = root / "codex-home";
    const fs::path app_dir = root / "app";
    const fs::path workspace = root / "项目";
    fs::create_directories(workspace);
    test::ScopedEnv codex_home_env{"CODEX_HOME", codex_home.string()};
    test::ScopedEnv own_home{"QUENMORAL_CODEX_HOME", std::nullopt};
    test::ScopedEnv inherited_key{"QUENMORAL_CODEX_API_KEY", std::nullopt};
    test::ScopedEnv openai_key{"OPENAI_API_KEY", std::nullopt};
    test::ScopedEnv path{
        "PATH", test::peers_bin_dir().string() + ":" + platform::get_env("PATH").value_or("")};

    test::FakeResponsesServer server;
    test::FakeReply connection_test;
    connection_test.text = "连接成功";
    server.queue_reply(connection_test);
    test::FakeReply answer;
    answer.text = "已经看过项目，一切正常。";
    // Slow enough to look at the command lines of the running Codex processes.
    answer.delay = 2s;
    server.set_default_reply(answer);

    AppSettings settings{default_settings_values(), app_dir / "config.json"};
    settings.codex_model = "gpt-5-codex";
    settings.save();
    SecretStore secrets{app_dir / "data" / "secrets.json"};
    AuditStore audit{app_dir / "data" / "audit.db"};
    auto runtimes = std::make_shared<CodexRuntimeManager>();
    CodexConfigManager manager(settings, secrets, std::nullopt, runtimes.get());

    // What "保存并应用" does: a real test, then the write.
    EXPECT_EQ(manager.test_connection(server.base_url(), KEY, settings.codex_model), "连接成功");
    EXPECT_FALSE(manager.apply(server.base_url(), KEY, settings.codex_model).has_value());
    {
        // Test-only: no retries, so a failure ends the run at once.
        std::ofstream append(codex_home / "config.toml", std::ios::app);
        append << "request_max_retries = 0\nstream_max_retries = 0\n";
    }

    // The window's wiring: task changes and log lines end in the audit log.
    test::TaskWatcher watcher;
    CodexServiceOptions options;
    options.model = settings.codex_model;
    options.runtime = settings.codex_runtime;
    options.runtime_manager = runtimes;
    options.environment_provider = [&manager](const std::string& runtime) {
        return manager.environment(runtime);
    };
    auto service = std::make_unique<CodexService>(
        settings.sandbox,
        [&](const Task& task) {
            audit.add("INFO", "task", task.id + " " + task.status + ": " + task.prompt,
                      task.channel);
            watcher.record(task);
        },
        [&](const std::string& level, const std::string& message, const std::string& channel) {
            audit.add(level, "runtime", message, channel);
            watcher.log_callback()(level, message, channel);
        },
        std::move(options));
    audit.add("INFO", "runtime", "QuenmoralAI 0.4.2 已启动", "desktop");

    const Task task = service->submit("desktop", "检查一下这个项目", workspace.string());
    ASSERT_TRUE(server.wait_for_response_requests(2, 60s));
    // The answer is pending: Codex and everything it started are alive now.
    const std::vector<CommandLine> running = all_command_lines();
    const Task done = watcher.wait_final(task.id, 90s);
    ASSERT_EQ(done.status, STATUS_DONE) << done.output;
    EXPECT_EQ(done.output, friendly_result(answer.text));
    service.reset();

    const auto requests = server.response_requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.path, "/v1/responses");
        EXPECT_EQ(request.headers.at("authorization"), std::string("Bearer ") + KEY);
    }
    // The second request is Codex's own (it streams), not the connection test.
    EXPECT_TRUE(requests[1].json().value("stream", false));

    // The scan saw the Codex run, and no process carried the key on its command line.
    const auto codex_runs =
        std::count_if(running.begin(), running.end(), [&](const CommandLine& line) {
            return line.text.find("exec") != std::string::npos &&
                   line.text.find("--json") != std::string::npos &&
                   line.text.find("检查一下这个项目") != std::string::npos;
        });
    EXPECT_GE(codex_runs, 1);
    for (const CommandLine& line : running) {
        EXPECT_EQ(line.text.find(KEY), std::string::npos) << line.pid << ": " << line.text;
    }

    // The files the program wrote hold no trace of the key; the audit log is not empty.
    EXPECT_FALSE(audit.recent(100).empty());
    for (const fs::path& written :
         {app_dir / "config.json", codex_home / "config.toml", app_dir / "data" / "audit.db",
          app_dir / "data" / "secrets.json"}) {
        ASSERT_TRUE(fs::exists(written)) << written;
        EXPECT_EQ(file_bytes(written).find(KEY), std::string::npos) << written;
    }
    // Nor anything else below the test's folders (Codex's own sessions and database too).
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(file_bytes(entry.path()).find(KEY), std::string::npos) << entry.path();
        }
    }
    // The key is still there for the next run, kept encrypted.
    EXPECT_EQ(secrets.get(SECRET_CODEX_API_KEY), KEY);
}

}  // namespace
}  // namespace qm
