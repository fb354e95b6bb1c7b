#pragma once

// The message handler every chat channel calls: commands by prefix, help and new-conversation
// answered at once, the folder and wording checks, and everything else submitted as a task
// whose result is replied into the same chat. Runs on any listener thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/chat_channel.h"
#include "core/codex_service.h"

namespace qm {

inline constexpr std::string_view HELP_REPLY =
    "QuenmoralAI：发送“Quenmoral <任务>”执行工作；发送“Quenmoral 新会话”重置上下文。";
inline constexpr std::string_view NEW_SESSION_REPLY = "QuenmoralAI：已创建新会话。";
inline constexpr std::string_view TASK_REFUSED_REPLY = "QuenmoralAI：已拒绝任务，";
inline constexpr std::string_view TASK_BLOCKED_REPLY = "QuenmoralAI：已拦截任务，";

// The command of a message, or nullopt when it is none: a message equal to a prefix is "帮助";
// one that begins with a prefix and one ASCII space gives the rest, trimmed. Prefixes are tried
// in order and compare case-sensitively.
std::optional<std::string> parse_command(std::string_view text,
                                         const std::vector<std::string>& prefixes);

// What the handler reads of the window, taken once per message so the values fit together.
struct ChatState {
    std::string workspace;
    std::vector<std::string> allowed_workspaces;
    std::vector<std::string> command_prefixes;
    bool safe_mode_enabled = true;
    std::string runtime;
};

class ChatCommandHandler {
  public:
    // `state` is called on listener threads and must be safe there. `on_log` receives the
    // refusal line of a blocked wording (level "WARN", channel = the chat channel).
    ChatCommandHandler(CodexService& service, std::function<ChatState()> state, LogCallback on_log);

    // Sends its own answers through `reply` on the calling thread; a submitted task replies
    // later from the task service's worker. Failures of `reply` or of the submission reach the
    // caller.
    void handle_message(const std::string& channel, const std::string& conversation,
                        const std::string& text, const ReplyCallback& reply) const;

    // handle_message as the callback the channels take; valid while this handler lives.
    MessageHandler callback() const;

  private:
    CodexService& service_;
    std::function<ChatState()> state_;
    LogCallback on_log_;
};

}  // namespace qm
