/*
 * Turns Codex rollout files (one JSON record per line) into an ordered list of cleaned user and
 * assistant messages, and builds a text context from the newest ones. RolloutMessageReader parses
 * only lines that may be event_msg message records. It drops the second copy of a message written
 * in both the legacy and the item format, and gathers assistant pieces into one answer until the
 * next user message or finish(). Every text passes through TextCleaner, which strips context
 * blocks, code, file paths and tool output, then cuts to a length; current_cleaner caches one
 * cleaner per home folder. load_conversation_messages looks up the rollout path in Codex's state
 * database and reads the file line by line.
 */
#include "core/codex_history.h"

#include <unicode/uchar.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/codex_catalog.h"
#include "core/regex.h"
#include "core/text.h"
#include "platform/file_reader.h"
#include "platform/paths.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// ---- cleaning ----

bool contains_ascii_caseless(std::string_view lowered, std::string_view marker) {
    // The caller passes text already lowered with to_lower_ascii and a lower-case marker; the
    // search itself is case-sensitive.
    return lowered.find(marker) != std::string_view::npos;
}

// A word character as the pattern engine sees one in Unicode mode: letters, digits, "_".
bool is_word_code_point(char32_t c) {
    if (c == U'_') {
        return true;
    }
    // The letter and number masks cover all of Unicode's letter and number categories, so a
    // character such as 'é' also counts as a word character.
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

char32_t code_point_at(std::string_view text, std::size_t at) {
    // Takes up to four bytes, the longest UTF-8 sequence, and keeps only the first decoded code
    // point; U'\0' is returned when nothing decodes.
    const std::u32string one = text::to_u32(text.substr(at, 4));
    return one.empty() ? U'\0' : one.front();
}

// Replaces each stretch from an opening marker to the nearest following closing marker; an
// opening without a closing stays. Markers are ASCII and compared without case. A plain scan,
// linear however long the text, where a lazy pattern would crawl through megabytes.
std::string replace_blocks(std::string_view text, std::string_view open, std::string_view close,
                           std::string_view replacement, bool whole_tag_name = false) {
    // Positions found in the lowered copy are used on `text`, which relies on ASCII lowering
    // keeping every byte in place.
    const std::string lowered = text::to_lower_ascii(text);
    std::string out;
    std::size_t position = 0;
    std::size_t search = 0;
    for (;;) {
        const std::size_t start = lowered.find(open, search);
        if (start == std::string::npos) {
            break;
        }
        const std::size_t after = start + open.size();
        // With whole_tag_name set, '<image' followed by a word character, as in '<images', is not
        // an opening; the search resumes after it.
        if (whole_tag_name && after < text.size() &&
            is_word_code_point(code_point_at(text, after))) {
            search = after;
            continue;
        }
        // The closing marker is searched only after the opening, so for ``` the same three
        // backticks cannot close themselves.
        const std::size_t end = lowered.find(close, after);
        if (end == std::string::npos) {
            // Without a closing marker, this opening and every later one stay as they are.
            break;
        }
        out.append(text, position, start - position);
        out.append(replacement);
        position = end + close.size();
        search = position;
    }
    // position stays 0 only when nothing was replaced, since a match at offset 0 moves it past the
    // closing marker; the input is then returned as it is.
    if (position == 0) {
        return std::string(text);
    }
    out.append(text, position, std::string_view::npos);
    return out;
}

// `x` becomes x: a backtick, characters that are neither a backtick nor a line break, a
// backtick.
std::string unwrap_inline_code(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t tick = text.find('`', i);
        if (tick == std::string_view::npos) {
            out.append(text, i, std::string_view::npos);
            break;
        }
        out.append(text, i, tick - i);
        // A pair counts only when its closing backtick comes before any line break and encloses at
        // least one character, so '``' and a lone backtick are kept; 'run `ls` now' becomes 'run
        // ls now'.
        const std::size_t end = text.find_first_of("`\n", tick + 1);
        if (end != std::string_view::npos && text[end] == '`' && end > tick + 1) {
            out.append(text, tick + 1, end - tick - 1);
            i = end + 1;
        } else {
            out.push_back('`');
            // Only the unmatched backtick is copied; scanning resumes after it, so a later
            // backtick can still start a pair.
            i = tick + 1;
        }
    }
    return out;
}

// Keeps at most two newlines in a row, so a run of blank lines becomes one blank line:
// "a\n\n\n\nb" gives "a\n\nb".
std::string collapse_line_breaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t run = 0;
    for (char c : text) {
        if (c == '\n') {
            if (++run <= 2) {
                out.push_back('\n');
            }
        } else {
            run = 0;
            out.push_back(c);
        }
    }
    return out;
}

// A literal piece of a pattern.
std::string quote_pattern(std::string_view literal) {
    // Inside \Q...\E only \E ends the literal, so each \E in the input closes the quote, is
    // matched as an escaped backslash followed by E, and the quote is reopened.
    return "\\Q" + text::replace_all(literal, "\\E", "\\E\\\\E\\Q") + "\\E";
}

// The folder whose paths are hidden besides Windows paths: the user's home on POSIX systems,
// so a Linux home path never reaches the phone. Never the root itself.
std::string hidden_home_folder() {
    if (platform::is_windows()) {
        return {};
    }
    std::string home = platform::path_to_utf8(platform::home_dir());
    // Trailing slashes are dropped, so '/home/a/' and '/home/a' give the same folder and reuse the
    // same cached cleaner.
    while (home.size() > 1 && home.back() == '/') {
        home.pop_back();
    }
    // An empty, root-only or relative home hides nothing.
    if (home.size() <= 1 || home.front() != '/') {
        return {};
    }
    return home;
}

}  // namespace

// Holds the compiled patterns for one hidden folder; the fixed patterns in clean() are statics
// shared by every instance, and a cleaner is never changed after construction.
class TextCleaner {
  public:
    explicit TextCleaner(std::string hidden_folder) : folder_(std::move(hidden_folder)) {
        if (!folder_.empty()) {
            const std::string quoted = quote_pattern(folder_);
            // folder_link_ matches a Markdown link whose <...> target is the folder itself or a
            // path below it.
            folder_link_.emplace(R"(\[[^\]]+\]\(<)" + quoted + R"((?:/[^>]*)?>\))");
            // folder_path_ matches the folder as a bare path that is not preceded by a word
            // character, ':' or '/', and is followed by the end, white space, a delimiter or '/'.
            // So '/home/al' does not match inside '/home/alice'; the rest of the path up to the
            // next space or delimiter goes with it.
            folder_path_.emplace(R"((?<![\w:/]))" + quoted + R"((?![^\s<>|"'/])[^\s<>|"']*)");
        }
    }

    const std::string& folder() const { return folder_; }

    std::string clean(std::string_view value, std::size_t limit) const {
        // Removes a 'Files mentioned by the user:' section up to the 'My request for Codex:'
        // heading or the end of the text; (*LF) makes only \n end a line for ^ and $.
        static const Regex attachments(
            R"((*LF)(?m)^\s*#{0,3}\s*Files mentioned by the user:[\s\S]*?)"
            R"((?=^\s*#{1,3}\s*My request for Codex:[^\S\n]*$|\z))",
            Regex::Caseless);
        static const Regex request_heading(
            R"((*LF)(?m)^\s*#{1,3}\s*My request for Codex:[^\S\n]*$)", Regex::Caseless);
        // Removes a single-# 'AGENTS.md instructions' heading line and everything after it, up to
        // a line that starts with <environment_context> or to the end of the text.
        static const Regex instructions(
            R"((*LF)(?m)^\s*#(?!#)\s*AGENTS\.md instructions[^\n]*\n[\s\S]*?)"
            R"((?=\n\s*<environment_context>|\z))",
            Regex::Caseless);
        static const Regex windows_link(R"(\[[^\]]+\]\(<[A-Za-z]:[/\\][^>]+>\))");
        // A drive letter, a colon and a slash or backslash start a Windows path, which runs to the
        // next space or delimiter; the lookbehind skips a letter that sits inside a word or a URL.
        static const Regex windows_path(R"((?<![\w:/])[A-Za-z]:[/\\][^\s<>|"']+)");
        static const Regex tool_output(
            R"((*LF)(?m)^\s*(?:Script completed|Script failed|Exit code:|Wall time:|Output:)[^\n]*)");
        static const Regex heading_marks(R"((*LF)(?m)^\s*#{1,6}\s+)");

        std::string result = text::sanitize_utf8(value);
        // Each rule runs only where its marker occurs: most messages hold none of them.
        std::string lowered = text::to_lower_ascii(result);
        const auto has = [&](std::string_view marker) {
            return contains_ascii_caseless(lowered, marker);
        };
        // `lowered` has to be rebuilt after the block removals, because the later has() checks
        // search it.
        const auto relower = [&] { lowered = text::to_lower_ascii(result); };

        if (has("<in-app-browser-context")) {
            result =
                replace_blocks(result, "<in-app-browser-context", "</in-app-browser-context>", "");
        }
        if (has("<environment_context>")) {
            result = replace_blocks(result, "<environment_context>", "</environment_context>", "");
        }
        if (has("<turn_aborted>")) {
            result = replace_blocks(result, "<turn_aborted>", "</turn_aborted>", "");
        }
        if (has("<image")) {
            result = replace_blocks(result, "<image", "</image>", HIDDEN_IMAGE, true);
        }
        // The tag removals above changed the text, so the lowered copy is rebuilt before the
        // marker checks that follow.
        relower();
        if (has("files mentioned by the user:")) {
            result = attachments.replace(result, "");
        }
        if (has("my request for codex:")) {
            result = request_heading.replace(result, "");
        }
        if (has("agents.md instructions")) {
            result = instructions.replace(result, "");
        }
        // Fenced blocks are replaced before inline code, so their backticks are not taken as
        // inline pairs.
        if (result.find("```") != std::string::npos) {
            result = replace_blocks(result, "```", "```", HIDDEN_CONTENT);
        }
        if (result.find('`') != std::string::npos) {
            result = unwrap_inline_code(result);
        }
        if (result.find("](<") != std::string::npos) {
            result = windows_link.replace(result, HIDDEN_PROJECT_FILE);
        }
        // A quick test before the Windows path pattern: every match holds ':/' or ':\'.
        if (result.find(":/") != std::string::npos || result.find(":\\") != std::string::npos) {
            result = windows_path.replace(result, HIDDEN_FILE);
        }
        if (!folder_.empty() && result.find(folder_) != std::string::npos) {
            // Links go first, because the path pattern would also match the folder inside the
            // link's <...> and break the link match.
            result = folder_link_->replace(result, HIDDEN_PROJECT_FILE);
            result = folder_path_->replace(result, HIDDEN_FILE);
        }
        // One pass of tool_output removes every such line, so the loop stops at the first marker
        // it finds.
        for (std::string_view marker :
             {"Script completed", "Script failed", "Exit code:", "Wall time:", "Output:"}) {
            if (result.find(marker) != std::string::npos) {
                result = tool_output.replace(result, "");
                break;
            }
        }
        if (result.find('#') != std::string::npos) {
            result = heading_marks.replace(result, "");
        }
        result = text::trim(collapse_line_breaks(result));

        // For example, with limit 420 and a tail of t code points, a longer result keeps its first
        // 420 − t code points, trimmed on the right, plus the tail, so it never exceeds 420. A
        // limit shorter than the tail gets a plain cut instead.
        const std::size_t tail = text::code_point_count(CUT_DETAILS_TAIL);
        if (text::code_point_count(result) > limit) {
            if (limit < tail) {
                return text::trim_right(text::first_code_points(result, limit));
            }
            result = text::trim_right(text::first_code_points(result, limit - tail));
            result.append(CUT_DETAILS_TAIL);
        }
        return result;
    }

  private:
    std::string folder_;
    std::optional<Regex> folder_link_;
    std::optional<Regex> folder_path_;
};

namespace {

// The cleaner for the current home folder, kept while the home stays the same.
std::shared_ptr<const TextCleaner> current_cleaner() {
    static std::mutex mutex;
    static std::shared_ptr<const TextCleaner> cached;
    // The home folder is read outside the lock. The cache is rebuilt only when the folder differs,
    // and holders of the old shared_ptr keep using that cleaner.
    std::string folder = hidden_home_folder();
    std::lock_guard lock(mutex);
    if (!cached || cached->folder() != folder) {
        cached = std::make_shared<const TextCleaner>(std::move(folder));
    }
    return cached;
}

// ---- rollout records ----

// A value as text: strings as they are, numbers and flags as JSON writes them, else empty.
std::string as_text(const json& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return {};
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    // Objects and arrays give empty text, so they never equal a type name or message text; other
    // scalars are written as JSON writes them.
    if (it->is_object() || it->is_array()) {
        return {};
    }
    return it->dump();
}

// A \u escape of a letter or "_" could spell a marker; escapes of control characters (colour
// codes in tool output) cannot.
bool has_escaped_letter(std::string_view line) {
    for (std::size_t at = line.find("\\u00"); at != std::string_view::npos;
         at = line.find("\\u00", at + 1)) {
        if (at + 4 < line.size() && line[at + 4] >= '4' && line[at + 4] <= '7') {
            return true;
        }
    }
    return false;
}

// Only lines that can be message records are parsed: one must name event_msg and a message
// kind. Most of a long rollout is tool output, skipped here without parsing.
bool may_hold_message(std::string_view line) {
    const auto has = [&](std::string_view part) {
        return line.find(part) != std::string_view::npos;
    };
    if (has("event_msg") &&
        (has("user_message") || has("agent_message") || has("item_completed"))) {
        return true;
    }
    // A line with an escaped letter is parsed anyway, because its marker names could be spelled
    // with escapes that the plain search cannot see.
    return has_escaped_letter(line);
}

std::vector<std::string> item_texts(const json& item) {
    std::vector<std::string> texts;
    const auto content = item.find("content");
    if (content == item.end() || !content->is_array()) {
        return texts;
    }
    // Parts that are not objects, or whose text is not a string, are skipped.
    for (const json& part : *content) {
        if (part.is_object()) {
            const auto text = part.find("text");
            if (text != part.end() && text->is_string()) {
                texts.push_back(text->get<std::string>());
            }
        }
    }
    return texts;
}

}  // namespace

nlohmann::ordered_json MessageRecord::as_dict() const {
    return nlohmann::ordered_json{
        {"position", position}, {"role", role}, {"content", content}, {"created_at", created_at}};
}

std::string clean_conversation_text(std::string_view value, std::size_t limit) {
    // Uses the shared cleaner cached for the current home folder.
    return current_cleaner()->clean(value, limit);
}

// ---- reader ----

RolloutMessageReader::RolloutMessageReader() : cleaner_(current_cleaner()) {}

// Uses a given hidden folder instead of the current home's; this reader alone owns the cleaner.
RolloutMessageReader::RolloutMessageReader(std::string hidden_folder)
    : cleaner_(std::make_shared<const TextCleaner>(std::move(hidden_folder))) {}

RolloutMessageReader::~RolloutMessageReader() = default;

void RolloutMessageReader::feed_line(std::string_view line) {
    // The cheap substring filter runs before any UTF-8 check or JSON parse.
    if (!may_hold_message(line)) {
        return;
    }
    std::string valid;
    // Invalid bytes are replaced first so that the parser accepts the line; valid lines are parsed
    // without a copy.
    if (!text::is_valid_utf8(line)) {
        valid = text::sanitize_utf8(line);
        line = valid;
    }
    // Parses without exceptions: a broken line becomes a discarded value and is skipped.
    const json record = json::parse(line, nullptr, false);
    if (record.is_discarded() || !record.is_object() || as_text(record, "type") != "event_msg") {
        return;
    }
    const auto payload_it = record.find("payload");
    if (payload_it == record.end() || !payload_it->is_object()) {
        return;
    }
    const json& payload = *payload_it;
    const std::string kind = as_text(payload, "type");
    std::string timestamp = as_text(record, "timestamp");

    if (kind == "user_message") {
        take(true, Format::Legacy, as_text(payload, "message"), std::move(timestamp));
    } else if (kind == "agent_message") {
        take(false, Format::Legacy, as_text(payload, "message"), std::move(timestamp));
    } else if (kind == "item_completed") {
        const auto item = payload.find("item");
        if (item == payload.end() || !item->is_object()) {
            return;
        }
        const std::string item_kind = as_text(*item, "type");
        // A user's inputs are separate pieces; an answer's parts are pieces of one text.
        if (item_kind == "UserMessage") {
            take(true, Format::Items, text::join(item_texts(*item), "\n"), std::move(timestamp));
        } else if (item_kind == "AgentMessage") {
            take(false, Format::Items, text::join(item_texts(*item), ""), std::move(timestamp));
        }
    }
}

void RolloutMessageReader::take(bool user, Format format, std::string raw, std::string timestamp) {
    // Codex versions in between write each message in both formats, one right after the
    // other: the second copy is the same message, not a repeat of it.
    if (last_.any && !last_.paired && last_.user == user && last_.format != format &&
        last_.raw == raw) {
        // Marking the pair lets only one mirrored copy be swallowed; a third identical message is
        // taken as a new one.
        last_.paired = true;
        return;
    }
    // Assistant pieces are cleaned here as well and cleaned again as a whole in flush().
    const std::string cleaned = cleaner_->clean(raw, DEFAULT_TEXT_LIMIT);
    // last_ keeps the raw text, so the pair check compares messages before cleaning.
    last_ =
        Seen{.any = true, .paired = false, .format = format, .user = user, .raw = std::move(raw)};

    if (user) {
        // A user message ends the pending answer, which is flushed first so that it comes before
        // this message.
        flush();
        // A user message that cleans to nothing is dropped, but it has still ended the pending
        // answer.
        if (!cleaned.empty()) {
            messages_.push_back(MessageRecord{
                .role = ROLE_USER, .content = cleaned, .created_at = std::move(timestamp)});
        }
        return;
    }
    // Identical consecutive pieces are kept once, and the answer takes the time of its first
    // piece.
    if (!cleaned.empty() && (pending_parts_.empty() || pending_parts_.back() != cleaned)) {
        pending_parts_.push_back(cleaned);
        if (pending_time_.empty()) {
            pending_time_ = std::move(timestamp);
        }
    }
}

void RolloutMessageReader::flush() {
    // Cleaned again as a whole, so the length limit applies to the whole answer.
    std::string joined = cleaner_->clean(text::join(pending_parts_, "\n\n"), DEFAULT_TEXT_LIMIT);
    // An answer that cleans to nothing adds no message.
    if (!joined.empty()) {
        messages_.push_back(MessageRecord{.role = ROLE_ASSISTANT,
                                          .content = std::move(joined),
                                          .created_at = std::move(pending_time_)});
    }
    pending_parts_.clear();
    pending_time_.clear();
}

std::vector<MessageRecord> RolloutMessageReader::finish() {
    flush();
    std::vector<MessageRecord> messages = std::move(messages_);
    messages_.clear();
    last_ = Seen{};
    // Positions are numbered 0, 1, 2 and so on in final order, after dropped messages, so they
    // have no gaps; messages_ and last_ are reset so that the reader can take another rollout.
    for (std::size_t i = 0; i < messages.size(); ++i) {
        messages[i].position = static_cast<std::int64_t>(i);
    }
    return messages;
}

std::vector<MessageRecord> messages_from_rollout(std::string_view jsonl) {
    RolloutMessageReader reader;
    while (!jsonl.empty()) {
        // Splits on '\n'; a last line without a newline is still fed, and empty lines fail the
        // filter.
        const std::size_t end = jsonl.find('\n');
        reader.feed_line(jsonl.substr(0, end));
        if (end == std::string_view::npos) {
            break;
        }
        jsonl.remove_prefix(end + 1);
    }
    return reader.finish();
}

// ---- Codex's files ----

std::optional<fs::path> _rollout_path(std::string_view thread_id, std::string_view runtime) {
    std::optional<SqliteDb> db = open_codex_state(runtime);
    if (!db) {
        // With no state database there is no path, and the caller returns no messages.
        return std::nullopt;
    }
    SqliteStatement select = db->prepare("SELECT rollout_path FROM threads WHERE id = ?");
    select.bind(1, thread_id);
    // No row for this id gives nullopt.
    if (!select.step()) {
        return std::nullopt;
    }
    const std::string value = select.column_text(0);
    if (value.empty()) {
        return std::nullopt;
    }
    // Codex records absolute paths; a relative one would name a file in its own folder.
    return codex_home(runtime) / platform::utf8_to_path(value);
}

std::vector<MessageRecord> load_conversation_messages(std::string_view thread_id,
                                                      std::string_view runtime) {
    // Normalised once, so the database lookup and codex_home use the same runtime id.
    const std::string runtime_id = normalize_runtime(runtime);
    const std::optional<fs::path> path = _rollout_path(thread_id, runtime_id);
    if (!path) {
        return {};
    }
    // Codex's file, not ours: read through the guarded reader, one line at a time.
    std::optional<platform::LineReader> file =
        platform::LineReader::open(*path, platform::ROLLOUT_LINE_LIMIT);
    // A file that cannot be opened gives an empty list, the same as a missing one.
    if (!file) {
        return {};
    }
    RolloutMessageReader reader;
    std::string line;
    bool cut = false;
    while (file->next(line, cut)) {
        if (!cut) {  // a cut line is no JSON object
            reader.feed_line(line);
        }
    }
    return reader.finish();
}

// Walks from newest to oldest, counting the code points of each "role：content" part, and stops at
// the first part that would pass max_chars. With max 100 and parts of 30, 50 and 40 code points
// from the newest, 30 and 50 fit (80) and 40 would reach 120, so two parts remain. The blank lines
// that join the parts are not counted.
std::string _resume_context(const std::vector<MessageRecord>& messages, std::size_t max_chars) {
    std::vector<std::string> taken;
    std::size_t used = 0;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        std::string part =
            std::string(it->role == ROLE_USER ? "用户" : "Codex") + "：" + it->content;
        const std::size_t length = text::code_point_count(part);
        // The newest part is always taken, however long.
        if (!taken.empty() && used + length > max_chars) {
            break;
        }
        used += length;
        taken.push_back(std::move(part));
    }
    // Reversed back into oldest-first order before joining.
    return text::join(std::vector<std::string>(taken.rbegin(), taken.rend()), "\n\n");
}

std::string build_resume_context(std::string_view thread_id, std::size_t max_chars,
                                 std::string_view runtime) {
    // An unknown thread or a missing file gives no messages, and the context is built from that
    // empty list.
    return _resume_context(load_conversation_messages(thread_id, runtime), max_chars);
}

}  // namespace qm
