#pragma once

// What the window's channel control needs of a chat channel (QQ, WeChat, Feishu), so the
// control does not change when a channel's implementation does.

#include <functional>
#include <string>

#include "core/codex_service.h"

namespace qm {

// The window's message handler: called on the channel's listener thread, once per new message.
// `reply` sends one text back into the same chat and works from any thread.
using MessageHandler =
    std::function<void(const std::string& channel, const std::string& conversation,
                       const std::string& text, const ReplyCallback& reply)>;

class ChatChannel {
  public:
    virtual ~ChatChannel() = default;

    // Starts listening; does nothing while the listener is alive. Failures are exceptions
    // carrying the user's sentence.
    virtual void start() = 0;
    // Stops listening (harmless when not running) and writes the channel's stop line.
    virtual void stop() = 0;
};

}  // namespace qm
