/*
 * Turns the JSON events of a running task into short Chinese progress lines and paces how often
 * those lines reach a listener. StepWording::step maps an event to at most one line. Any command,
 * message or tool text goes through hide(), which masks secrets and local paths, and through
 * cut(), which bounds its length. ProgressTracker keeps recent lines for one task and signals an
 * UpdateThrottle on each change. The throttle's worker thread calls back into the tracker no more
 * than once per interval, and end() flushes a pending update before the task is dropped.
 */
#include "core/task_progress.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/codex_history.h"
#include "core/regex.h"
#include "core/text.h"
#include "core/user_presenter.h"
#include "platform/thread_name.h"

namespace qm {

using json = nlohmann::json;

namespace {

// Shorter secrets would hide ordinary words.
constexpr std::size_t MIN_SECRET_LENGTH = 8;

// Returns null when the value is not an object or lacks the key, so event JSON of any shape can be
// probed without exceptions.
const json* member(const json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::string text_member(const json& object, const char* key) {
    const json* value = member(object, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// At most `limit` code points; a cut, or more text left out (`more`), ends in the cut mark.
std::string cut(std::string text, std::size_t limit, bool more = false) {
    // Text that fits is unchanged when nothing more follows. Shorter text with more set gets the
    // mark appended. Otherwise limit minus one code points are kept, trailing blanks are dropped
    // and the mark is added, so a text of exactly limit code points with more set is also cut.
    const std::size_t length = text::code_point_count(text);
    if (length <= limit && !more)
        return text;
    if (length < limit)
        return text + std::string(CUT_MARK);
    return text::trim_right(text::first_code_points(text, limit - 1)) + std::string(CUT_MARK);
}

// One shell word with its quoting taken off, as a POSIX shell reads it; nullopt when the text
// is not exactly one word or a quote is left open.
std::optional<std::string> single_word(std::string_view text) {
    // Single quotes copy literally up to the closing quote. Inside double quotes a backslash
    // escapes only ", \, $, ` and newline; outside any quotes, a backslash takes the next
    // character. For 'a b'"c" the word is a bc.
    std::string word;
    std::size_t i = 0;
    bool any = false;
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            break;
        }
        any = true;
        if (c == '\'') {
            const std::size_t close = text.find('\'', i + 1);
            if (close == std::string_view::npos)
                return std::nullopt;
            word.append(text.substr(i + 1, close - i - 1));
            i = close + 1;
        } else if (c == '"') {
            ++i;
            for (;;) {
                if (i >= text.size())
                    return std::nullopt;
                if (text[i] == '"') {
                    ++i;
                    break;
                }
                if (text[i] == '\\' && i + 1 < text.size() &&
                    std::string_view("\"\\$`\n").find(text[i + 1]) != std::string_view::npos) {
                    ++i;
                }
                word += text[i++];
            }
        } else if (c == '\\' && i + 1 < text.size()) {
            word += text[i + 1];
            i += 2;
        } else {
            word += c;
            ++i;
        }
    }
    // An empty start, or any non-blank text after the first unquoted blank, means the text is not
    // one word.
    if (!any || !text::trim(text.substr(i)).empty())
        return std::nullopt;
    return word;
}

// The next blank-separated token from `at` (a double-quoted one whole), moving `at` past it.
std::string_view next_token(std::string_view text, std::size_t& at) {
    // Only spaces and tabs are skipped first, but a newline also ends an unquoted token. An
    // unclosed quote runs to the end, and the quotes stay in the token.
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t'))
        ++at;
    const std::size_t start = at;
    if (at < text.size() && text[at] == '"') {
        const std::size_t close = text.find('"', at + 1);
        at = close == std::string_view::npos ? text.size() : close + 1;
    } else {
        while (at < text.size() && text[at] != ' ' && text[at] != '\t' && text[at] != '\n')
            ++at;
    }
    return text.substr(start, at - start);
}

bool is_shell(std::string_view program) {
    // The quoted "C:\Tools\PWSH.EXE" becomes pwsh, because the quotes, the folder and a .exe in
    // any case are stripped before the lookup.
    if (program.size() >= 2 && program.front() == '"' && program.back() == '"')
        program = program.substr(1, program.size() - 2);
    const std::size_t slash = program.find_last_of("/\\");
    std::string name =
        text::to_lower_ascii(slash == std::string_view::npos ? program : program.substr(slash + 1));
    if (name.ends_with(".exe"))
        name.resize(name.size() - 4);
    static constexpr std::array<std::string_view, 9> SHELLS{
        "bash", "sh", "zsh", "dash", "ksh", "fish", "pwsh", "powershell", "cmd"};
    return std::find(SHELLS.begin(), SHELLS.end(), name) != SHELLS.end();
}

// "-c", "-lc", "/c", "-Command": the script follows.
bool is_script_flag(std::string_view flag) {
    const std::string lower = text::to_lower_ascii(flag);
    if (lower == "/c" || lower == "-command")
        return true;
    // Accepts any single-dash run of letters ending in c, such as -c, -lc or -ilc; double-dash
    // options are not accepted.
    return lower.size() >= 2 && lower[0] == '-' && lower[1] != '-' && lower.back() == 'c' &&
           std::all_of(lower.begin() + 1, lower.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Empty when there is no list, so the caller words the step without a number.
std::string count_text(const json& item, const char* key) {
    const json* list = member(item, key);
    return list && list->is_array() ? std::to_string(list->size()) : std::string();
}

// A missing or non-numeric exit_code is not a failure.
bool failed(const json& item) {
    const std::string status = text_member(item, "status");
    if (status == "failed" || status == "declined")
        return true;
    const json* exit_code = member(item, "exit_code");
    return exit_code && exit_code->is_number() && exit_code->get<double>() != 0.0;
}

}  // namespace

// ---- wording ----

StepWording::StepWording(std::vector<std::string> secrets) {
    // The cut-off counts code points, while the sort below orders by byte size.
    for (auto& secret : secrets) {
        if (text::code_point_count(secret) >= MIN_SECRET_LENGTH)
            secrets_.push_back(std::move(secret));
    }
    // A longer secret first, so one that holds a shorter one is hidden whole.
    std::sort(secrets_.begin(), secrets_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string StepWording::hide(std::string value) const {
    for (const std::string& secret : secrets_)
        value = text::replace_all(value, secret, HIDDEN_SECRET);
    // Keys and tokens by their look, and the value after a name that announces one.
    static const Regex api_key(R"(\bsk-[A-Za-z0-9_\-]{8,})");
    static const Regex bearer(R"(\bbearer\s+\K[A-Za-z0-9._~+/=\-]{8,})", Regex::Caseless);
    static const Regex named(
        R"((?:api[_-]?key|access[_-]?key|secret(?:[_-]?key)?|token|password|passwd)["']?\s*[:=]\s*["']?\K[^\s"',;]+)",
        Regex::Caseless);
    // Local paths: a drive path, an absolute POSIX path or one under the home folder. The
    // character before must not be a letter, digit, "_", ":", "/" or ".", so web addresses
    // and relative paths stay.
    static const Regex windows_path(R"((?<![A-Za-z0-9_:/.])[A-Za-z]:[/\\][^\s<>|"']+)");
    static const Regex posix_path(R"((?<![A-Za-z0-9_:/.~\-])(?:~/|/)[^\s<>|"'/][^\s<>|"']*)");
    // \K drops the prefix from the match, so only the value is replaced: token=abc123xyz becomes
    // token= followed by HIDDEN_SECRET.
    value = api_key.replace(value, HIDDEN_SECRET);
    value = bearer.replace(value, HIDDEN_SECRET);
    value = named.replace(value, HIDDEN_SECRET);
    value = windows_path.replace(value, HIDDEN_FILE);
    return posix_path.replace(value, HIDDEN_FILE);
}

std::string StepWording::clean_message(std::string_view value, std::size_t limit) const {
    // The result rules take code blocks and tool noise out, the history rules inline code,
    // tool output, headings and the user's own paths; what is left of keys and paths goes last.
    const std::string cleaned = hide(clean_conversation_text(clean_result_text(value)));
    // Blank runs, newlines included, become single spaces before the cut, so the limit counts
    // visible text.
    return cut(text::join(text::split_whitespace(cleaned), " "), limit);
}

// Only the first non-blank line of the unwrapped script is kept, with its blanks collapsed. A
// further non-blank line makes cut() add the mark even if that first line fits, so bash -lc 'cd
// src<newline>make' gives cd src and the mark.
std::string StepWording::clean_command(std::string_view command, std::size_t limit) const {
    const std::string script = hide(unwrap_shell_command(command));
    std::string first;
    bool more = false;
    std::size_t start = 0;
    while (start <= script.size()) {
        std::size_t end = script.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = script.size();
        std::string line = text::join(
            text::split_whitespace(std::string_view(script).substr(start, end - start)), " ");
        if (!line.empty()) {
            if (!first.empty()) {
                more = true;
                break;
            }
            first = std::move(line);
        }
        start = end + 1;
    }
    return first.empty() ? first : cut(first, limit, more);
}

std::optional<std::string> StepWording::step(const json& event) const {
    const std::string type = text_member(event, "type");
    if (type == "turn.started")
        return "开始处理任务";
    const bool started = type == "item.started";
    const bool completed = type == "item.completed";
    if (!started && !completed && type != "item.updated")
        return std::nullopt;
    const json* found = member(event, "item");
    if (!found || !found->is_object())
        return std::nullopt;
    const json& item = *found;
    const std::string kind = text_member(item, "type");
    std::string detail;
    // A command shows when it starts and, on completion, only if it failed.
    if (kind == "command_execution") {
        detail = clean_command(text_member(item, "command"), COMMAND_STEP_LIMIT);
        if (detail.empty())
            return std::nullopt;
        if (started)
            return "正在运行命令：" + detail;
        if (completed && failed(item))
            return "命令未成功：" + detail;
    } else if (kind == "file_change") {
        if (started) {
            const std::string count = count_text(item, "changes");
            return count.empty() ? "正在修改文件" : "正在修改 " + count + " 个文件";
        }
        if (completed && failed(item))
            return "文件修改未成功";
    } else if (kind == "agent_message" && completed) {
        detail = clean_message(text_member(item, "text"), MESSAGE_STEP_LIMIT);
        if (!detail.empty())
            return detail;
    } else if (kind == "reasoning" && completed) {
        return "正在思考";
    } else if (kind == "todo_list") {
        const json* items = member(item, "items");
        if (!items || !items->is_array() || items->empty())
            return std::nullopt;
        // Three items with one whose completed is true give 1/3; a missing or non-boolean flag
        // counts as not done.
        const auto done = std::count_if(items->begin(), items->end(), [](const json& entry) {
            const json* flag = member(entry, "completed");
            return flag && flag->is_boolean() && flag->get<bool>();
        });
        return "任务清单：已完成 " + std::to_string(done) + "/" + std::to_string(items->size()) +
               " 项";
    } else if (kind == "web_search" && started) {
        detail = clean_message(text_member(item, "query"), COMMAND_STEP_LIMIT);
        return detail.empty() ? "正在搜索网页" : "正在搜索网页：" + detail;
    } else if (kind == "mcp_tool_call") {
        detail = clean_message(text_member(item, "tool"), COMMAND_STEP_LIMIT);
        if (detail.empty())
            return std::nullopt;
        if (started)
            return "正在调用工具：" + detail;
        if (completed && failed(item))
            return "工具调用未成功：" + detail;
    }
    return std::nullopt;
}

// Negative input reads 0:00; 75 gives 1:15 and 3725 gives 1:02:05, with minutes unpadded below an
// hour.
std::string elapsed_text(long long seconds) {
    seconds = std::max(0LL, seconds);
    char buffer[32];
    if (seconds >= 3600) {
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", seconds / 3600,
                      seconds / 60 % 60, seconds % 60);
    } else {
        std::snprintf(buffer, sizeof buffer, "%lld:%02lld", seconds / 60, seconds % 60);
    }
    return buffer;
}

std::vector<std::string> secret_values(const platform::Environment& environment) {
    static constexpr std::array<std::string_view, 5> MARKERS{"key", "token", "secret", "password",
                                                             "passwd"};
    std::vector<std::string> values;
    // Names match by substring in any case, so MY_API_KEY counts and so does MONKEY; empty values
    // are skipped.
    for (const auto& [name, value] : environment) {
        const std::string lower = text::to_lower_ascii(name);
        const bool named = std::any_of(MARKERS.begin(), MARKERS.end(), [&](std::string_view m) {
            return lower.find(m) != std::string::npos;
        });
        if (named && !value.empty())
            values.push_back(value);
    }
    return values;
}

std::string unwrap_shell_command(std::string_view command) {
    // Unwraps only when the first token is a listed shell and every later token up to a script
    // flag starts with - or /. For example, pwsh -NoProfile -Command "Get-ChildItem" gives
    // Get-ChildItem. A script of several words comes back trimmed, with its quotes kept.
    std::size_t at = 0;
    if (!is_shell(next_token(command, at)))
        return std::string(command);
    for (;;) {
        const std::string_view flag = next_token(command, at);
        if (flag.empty() || (flag[0] != '-' && flag[0] != '/'))
            return std::string(command);
        if (is_script_flag(flag))
            break;
    }
    const std::string script = text::trim(command.substr(at));
    return single_word(script).value_or(script);
}

// ---- throttle ----

UpdateThrottle::UpdateThrottle(std::function<void()> deliver, std::chrono::milliseconds interval,
                               const char* thread_name)
    : deliver_(std::move(deliver)), interval_(interval) {
    // The thread is started in the body, after every member is set, because run() reads them at
    // once.
    thread_ = std::thread([this, thread_name] { run(thread_name); });
}

// stopping_ is set under the mutex so the worker cannot miss it between its check and its wait;
// after the join, the worker makes no further deliver_ call.
UpdateThrottle::~UpdateThrottle() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

// Changes coalesce: while one is pending, further ones only ride along and wake no one.
void UpdateThrottle::changed() {
    {
        std::lock_guard lock(mutex_);
        if (pending_)
            return;
        pending_ = true;
    }
    wake_.notify_all();
}

// Waits out a delivery already under way, then sends any pending change on the caller's thread at
// once, regardless of the interval.
void UpdateThrottle::flush() {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return !delivering_; });
    if (!pending_)
        return;
    deliver_pending(lock);
    lock.unlock();
    wake_.notify_all();
}

// Called and left with the lock held, but the lock is released around deliver_ so changed() never
// blocks on a slow receiver. Clearing pending_ first means a change made during delivery is sent
// next time, and delivering_ keeps the worker and flush() from delivering together.
void UpdateThrottle::deliver_pending(std::unique_lock<std::mutex>& lock) {
    pending_ = false;
    delivering_ = true;
    lock.unlock();
    try {
        deliver_();
    } catch (...) {
        // The receiver's failure is its own; the throttle goes on.
    }
    lock.lock();
    delivering_ = false;
    last_delivery_ = std::chrono::steady_clock::now();
}

void UpdateThrottle::run(const char* thread_name) {
    platform::set_current_thread_name(thread_name);
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || (pending_ && !delivering_); });
        if (stopping_)
            return;
        // The interval counts from the end of the last delivery: with 500 ms, a change made 100 ms
        // after one is sent 400 ms later.
        const auto due = last_delivery_ + interval_;
        if (std::chrono::steady_clock::now() < due) {
            // A flush meanwhile may take the change; stopping wakes at once.
            wake_.wait_until(lock, due, [this] { return stopping_; });
            continue;
        }
        deliver_pending(lock);
        wake_.notify_all();
    }
}

// ---- tracker ----

ProgressTracker::ProgressTracker(ProgressCallback on_progress, std::chrono::milliseconds interval)
    : on_progress_(std::move(on_progress)) {
    // Without a callback there is no throttle and no thread, so each later signal checks throttle_
    // first.
    if (on_progress_)
        throttle_ =
            std::make_unique<UpdateThrottle>([this] { deliver(); }, interval, "codex-progress");
}

ProgressTracker::~ProgressTracker() {
    // The throttle is destroyed first and explicitly, because its worker calls deliver(), which
    // uses this tracker's mutex, state and callback.
    throttle_.reset();
}

void ProgressTracker::begin(const std::string& task_id) {
    {
        std::lock_guard lock(mutex_);
        // A new task replaces any task still tracked, starting with no steps and a zero count.
        running_ = Running{task_id, std::chrono::steady_clock::now(), {}, 0};
    }
    if (throttle_)
        throttle_->changed();
}

void ProgressTracker::add_step(const std::string& task_id, std::string step) {
    {
        std::lock_guard lock(mutex_);
        // Steps for any other task are dropped, so late events of a finished task stay out of the
        // next one.
        if (!running_ || running_->task_id != task_id)
            return;
        running_->steps.push_back(std::move(step));
        // When the list is full the oldest line goes, while count keeps the total, so step_count
        // can exceed the number of lines held.
        if (running_->steps.size() > KEPT_STEPS)
            running_->steps.pop_front();
        ++running_->count;
    }
    if (throttle_)
        throttle_->changed();
}

void ProgressTracker::end(const std::string& task_id) {
    // The flush runs before mutex_ is taken, because it may call deliver(), which locks it. It
    // also runs while running_ still names the task, so the task's last steps reach the listener.
    if (throttle_)
        throttle_->flush();
    std::lock_guard lock(mutex_);
    if (running_ && running_->task_id == task_id)
        running_.reset();
}

std::optional<TaskProgress> ProgressTracker::snapshot(const std::string& task_id) const {
    std::lock_guard lock(mutex_);
    if (!running_ || running_->task_id != task_id)
        return std::nullopt;
    return snapshot_locked();
}

// Needs mutex_ held and running_ set; elapsed time is whole seconds on the steady clock since
// begin(), rounded down.
TaskProgress ProgressTracker::snapshot_locked() const {
    TaskProgress progress;
    progress.task_id = running_->task_id;
    progress.steps.assign(running_->steps.begin(), running_->steps.end());
    progress.step_count = running_->count;
    progress.elapsed_seconds = std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now() - running_->started)
                                   .count();
    return progress;
}

// The snapshot is made under the lock and the callback runs after release, so the callback may
// call snapshot() or add_step() without deadlock. With no task running, nothing is sent.
void ProgressTracker::deliver() {
    std::optional<TaskProgress> progress;
    {
        std::lock_guard lock(mutex_);
        if (running_)
            progress = snapshot_locked();
    }
    if (progress)
        on_progress_(*progress);
}

}  // namespace qm
