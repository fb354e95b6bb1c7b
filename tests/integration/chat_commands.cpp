// The chat message handler against the real task service (Codex stood in by a small program).
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/chat_commands.h"
#include "support/reply_box.h"
#include "support/task_watcher.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

TEST(ParseCommand, Prefixes) {
    const std::vector<std::string> prefixes{"Quenmoral", "/codex"};
    const struct {
        const char* text;
        std::optional<std::string> command;
    } cases[] = {
        {"Quenmoral", "帮助"},
        {"  Quenmoral \n", "帮助"},
        {"Quenmoral help", "help"},
        {"Quenmoral Help", "Help"},
        {"  /codex   fix the tests  ", "fix the tests"},
        {"Quenmoral新会话", std::nullopt},
        {"quenmoral x", std::nullopt},
        {"Quenmoral\tx", std::nullopt},
        {"/codexx y", std::nullopt},
        {"hello Quenmoral x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_command(c.text, prefixes), c.command) << "[" << c.text << "]";
    EXPECT_EQ(parse_command("", {""}), std::nullopt);
}

class ChatCommandsTest : public testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(bin);
        fs::create_directories(project);
        fs::create_symlink(test::fake_program_dir("fake_codex") / "fake_codex", bin / "codex");
    }

    test::TempDir dir;
    fs::path bin = dir / "bin";
    fs::path project = dir / "project";
    test::ScopedEnv path{"PATH", bin.string()};
};

TEST_F(ChatCommandsTest, HandlerBranches) {
    const std::string refused = std::string(TASK_REFUSED_REPLY) + "项目目录不在安全白名单中";
    const std::string blocked =
        std::string(TASK_BLOCKED_REPLY) + "检测到高风险操作“格式化”，请在桌面端人工执行";
    const std::string help(HELP_REPLY);
    const std::string fresh(NEW_SESSION_REPLY);
    const struct {
        const char* text;
        bool safe_mode;
        bool folder_allowed;
        std::vector<std::string> replies;  // answered at once
        std::optional<std::string> task;   // prompt submitted
        bool warned = false;
        std::vector<std::string> extra_prefixes = {};
    } cases[] = {
        {"Quenmoral", true, true, {help}, std::nullopt},
        {"Quenmoral help", true, true, {help}, std::nullopt},
        {"Quenmoral 帮助", true, true, {help}, std::nullopt},
        {"Quenmoral Help", true, true, {}, "Help"},
        {"Quenmoral新会话", true, true, {}, std::nullopt},
        {"Quenmoral 新会话", true, true, {fresh}, std::nullopt},
        {"/codex new", true, true, {fresh}, std::nullopt},
        {"  /codex   fix the tests  ", true, true, {}, "fix the tests"},
        {"hello", true, true, {}, std::nullopt},
        {"QuenmoralAI：done", true, true, {}, std::nullopt, false, {"QuenmoralAI："}},
        {"Quenmoral 格式化代码", true, true, {blocked}, std::nullopt, true},
        {"Quenmoral 格式化代码", false, true, {}, "格式化代码"},
        {"Quenmoral fix", true, false, {refused}, std::nullopt},
        {"Quenmoral 格式化代码", false, false, {refused}, std::nullopt},
        {"Quenmoral 格式化代码", true, false, {refused}, std::nullopt},
        {"Quenmoral help", true, false, {help}, std::nullopt},
        {"Quenmoral 新会话", true, false, {fresh}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.safe_mode ? " safe" : " unsafe") +
                     (c.folder_allowed ? "" : " outside"));
        test::TaskWatcher watcher;
        CodexService service("workspace-write", watcher.callback(), {});
        std::vector<std::string> warnings;
        std::thread::id warned_on;
        ChatState state;
        state.workspace = project.string();
        state.allowed_workspaces = {c.folder_allowed ? dir.path().string()
                                                     : (dir / "other").string()};
        state.command_prefixes = {"Quenmoral", "/codex"};
        state.command_prefixes.insert(state.command_prefixes.end(), c.extra_prefixes.begin(),
                                      c.extra_prefixes.end());
        state.safe_mode_enabled = c.safe_mode;
        state.runtime = "codex";
        ChatCommandHandler handler(
            service, [&] { return state; },
            [&](const std::string& level, const std::string& message, const std::string& channel) {
                warnings.push_back(level + "|" + channel + "|" + message);
                warned_on = std::this_thread::get_id();
            });

        test::ReplyBox replies;
        handler.callback()("feishu", "oc_1", c.text, replies.callback());
        EXPECT_EQ(replies.texts(), c.replies);
        EXPECT_EQ(warnings.size(), c.warned ? 1u : 0u);
        if (c.warned) {
            EXPECT_EQ(warnings[0], "WARN|feishu|检测到高风险操作“格式化”，请在桌面端人工执行");
            EXPECT_EQ(warned_on, std::this_thread::get_id());
        }
        const std::vector<Task> tasks = service.list_tasks();
        ASSERT_EQ(tasks.size(), c.task ? 1u : 0u);
        if (c.task) {
            EXPECT_EQ(tasks[0].channel, "feishu");
            EXPECT_EQ(tasks[0].prompt, *c.task);
            EXPECT_EQ(tasks[0].runtime, "codex");
            EXPECT_EQ(fs::path(tasks[0].workspace), fs::canonical(project));
            // The result goes back through the same reply, from the worker.
            EXPECT_EQ(watcher.wait_final(tasks[0].id).status, STATUS_DONE);
            const std::vector<std::string> result = replies.wait(1);
            ASSERT_EQ(result.size(), 1u);
            EXPECT_EQ(result[0].rfind("QuenmoralAI：", 0), 0u);
        }
    }
}

TEST_F(ChatCommandsTest, NewConversationResetsTheChannelsSessionOfTheCurrentRuntime) {
    test::TaskWatcher watcher;
    CodexService service("workspace-write", watcher.callback(), {});
    ChatState state{project.string(), {project.string()}, {"Quenmoral"}, true, "codex"};
    ChatCommandHandler handler(service, [&] { return state; }, {});
    const Task task = service.submit("feishu", "first", project.string());
    ASSERT_EQ(watcher.wait_final(task.id).status, STATUS_DONE);
    const Task other = service.submit("qq", "first", project.string());
    ASSERT_EQ(watcher.wait_final(other.id).status, STATUS_DONE);
    ASSERT_TRUE(service.session("feishu", "codex"));
    handler.handle_message("feishu", "oc_2", "Quenmoral 新会话", [](const std::string&) {});
    EXPECT_FALSE(service.session("feishu", "codex"));
    EXPECT_TRUE(service.session("qq", "codex")) << "other channels keep theirs";
}

}  // namespace
}  // namespace qm
