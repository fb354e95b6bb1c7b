#pragma once

// One Codex conversation read back as plain-language messages: what the user asked and what
// Codex answered, with code, tool output, local paths and injected context removed. Codex's
// files are only read; a rollout file is streamed line by line, however large it is.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codex_runtime.h"

namespace qm {

// Version of the message shape and cleaning rules, sent with every message upload.
inline constexpr int HISTORY_FORMAT_VERSION = 2;
inline constexpr std::string_view HIDDEN_CONTENT = "（代码或技术内容已隐藏）";
inline constexpr std::string_view HIDDEN_IMAGE = "（图片）";
inline constexpr std::string_view HIDDEN_PROJECT_FILE = "（本机项目文件）";
inline constexpr std::string_view HIDDEN_FILE = "（本机文件）";
inline constexpr std::string_view CUT_DETAILS_TAIL = "\n\n（后面的技术细节已隐藏）";
inline constexpr std::size_t DEFAULT_TEXT_LIMIT = 12000;
inline constexpr std::size_t DEFAULT_CONTEXT_BUDGET = 12000;

inline constexpr const char* ROLE_USER = "user";
inline constexpr const char* ROLE_ASSISTANT = "assistant";

// One message; its map form is also what the cloud service receives.
struct MessageRecord {
    std::int64_t position = 0;
    std::string role;
    std::string content;     // cleaned, never empty
    std::string created_at;  // the rollout record's timestamp as written; may be empty

    nlohmann::ordered_json as_dict() const;
    bool operator==(const MessageRecord&) const = default;
};

// Empty when the thread has no row, no rollout path or no rollout file. A state database that
// cannot be read in time or lacks the column throws SqliteError; a rollout file that exists
// but cannot be read throws std::runtime_error.
std::vector<MessageRecord> load_conversation_messages(std::string_view thread_id,
                                                      std::string_view runtime = RUNTIME_CODEX);

// The conversation as "用户：…" / "Codex：…" parts, oldest first, newest kept within the
// budget; empty when there are no messages. Fails as load_conversation_messages does.
std::string build_resume_context(std::string_view thread_id,
                                 std::size_t max_chars = DEFAULT_CONTEXT_BUDGET,
                                 std::string_view runtime = RUNTIME_CODEX);

std::string clean_conversation_text(std::string_view value, std::size_t limit = DEFAULT_TEXT_LIMIT);

// Internal steps, reachable for tests.
std::optional<std::filesystem::path> _rollout_path(std::string_view thread_id,
                                                   std::string_view runtime);
std::string _resume_context(const std::vector<MessageRecord>& messages, std::size_t max_chars);

// Turns rollout lines into messages. Both formats Codex has written are read: event_msg
// records with payload type "user_message"/"agent_message" and payload.message, and
// "item_completed" records whose item is a "UserMessage"/"AgentMessage" with content[].text.
// A message written in both formats one after the other is taken once.
class TextCleaner;

class RolloutMessageReader {
  public:
    // Hides the current user's home paths besides Windows paths (POSIX systems).
    RolloutMessageReader();
    // Hides paths under `hidden_folder` (absolute; empty for none) besides Windows paths.
    explicit RolloutMessageReader(std::string hidden_folder);
    ~RolloutMessageReader();
    RolloutMessageReader(const RolloutMessageReader&) = delete;
    RolloutMessageReader& operator=(const RolloutMessageReader&) = delete;

    // One line without its line break; anything that is not a message record is skipped.
    void feed_line(std::string_view line);
    // The messages so far, numbered; the reader starts afresh afterwards.
    std::vector<MessageRecord> finish();

  private:
    enum class Format { Legacy, Items };
    // The last message record taken, to recognise its copy in the other format.
    struct Seen {
        bool any = false;
        bool paired = false;
        Format format = Format::Legacy;
        bool user = false;
        std::string raw;
    };

    void take(bool user, Format format, std::string raw, std::string timestamp);
    void flush();

    std::shared_ptr<const TextCleaner> cleaner_;
    std::vector<MessageRecord> messages_;
    std::vector<std::string> pending_parts_;
    std::string pending_time_;
    Seen last_;
};

// Every line of a whole rollout text (tests and the fuzz target).
std::vector<MessageRecord> messages_from_rollout(std::string_view jsonl);

}  // namespace qm
