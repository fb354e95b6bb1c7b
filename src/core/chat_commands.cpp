#include "core/chat_commands.h"

#include "core/security.h"
#include "core/text.h"

namespace qm {

std::optional<std::string> parse_command(std::string_view text,
                                         const std::vector<std::string>& prefixes) {
    const std::string message = text::trim(text);
    for (const std::string& prefix : prefixes) {
        // An empty prefix would make every empty message a request for help.
        if (prefix.empty())
            continue;
        if (message == prefix)
            return std::string("帮助");
        if (message.size() > prefix.size() && message.compare(0, prefix.size(), prefix) == 0 &&
            message[prefix.size()] == ' ') {
            return text::trim(std::string_view(message).substr(prefix.size() + 1));
        }
    }
    return std::nullopt;
}

ChatCommandHandler::ChatCommandHandler(CodexService& service, std::function<ChatState()> state,
                                       LogCallback on_log)
    : service_(service), state_(std::move(state)), on_log_(std::move(on_log)) {}

void ChatCommandHandler::handle_message(const std::string& channel, const std::string&,
                                        const std::string& text, const ReplyCallback& reply) const {
    // The program's own replies come back through some channels; they are never commands.
    if (text.compare(0, REPLY_PREFIX.size(), REPLY_PREFIX) == 0)
        return;
    const ChatState state = state_();
    const std::optional<std::string> command = parse_command(text, state.command_prefixes);
    if (!command)
        return;
    if (*command == "help" || *command == "帮助") {
        reply(std::string(HELP_REPLY));
        return;
    }
    if (*command == "新会话" || *command == "new") {
        service_.reset_session(channel, state.runtime);
        reply(std::string(NEW_SESSION_REPLY));
        return;
    }
    const SafetyDecision folder = validate_workspace(state.workspace, state.allowed_workspaces);
    if (!folder.allowed) {
        reply(std::string(TASK_REFUSED_REPLY) + folder.reason);
        return;
    }
    if (state.safe_mode_enabled) {
        const SafetyDecision wording = inspect_remote_prompt(*command);
        if (!wording.allowed) {
            if (on_log_)
                on_log_("WARN", wording.reason, channel);
            reply(std::string(TASK_BLOCKED_REPLY) + wording.reason);
            return;
        }
    }
    // The folder as it was checked, so a link changed meanwhile cannot move the task elsewhere.
    const std::string workspace = normalize_workspace(state.workspace).value_or(state.workspace);
    service_.submit(channel, *command, workspace, reply, {}, std::nullopt, state.runtime);
}

MessageHandler ChatCommandHandler::callback() const {
    return
        [this](const std::string& channel, const std::string& conversation, const std::string& text,
               const ReplyCallback& reply) { handle_message(channel, conversation, text, reply); };
}

}  // namespace qm
