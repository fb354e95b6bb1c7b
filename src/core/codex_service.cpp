/*
 * Runs Codex CLI tasks submitted per channel one at a time on a single worker thread, and keeps
 * every task's record and each channel's conversation id. submit records a task under mutex_ and
 * pushes an Entry onto queue_ under queue_mutex_. worker_loop pops entries, and run_entry then
 * run_protected move the task from waiting to running to done, failed or stopped, telling on_task_
 * and the entry's reply and result callbacks. _execute launches `exec --json` and feeds each
 * output line to an EventStreamReader, which picks up the thread id, final answer, diagnostics and
 * token count. _cancel_lock guards the current process, the current task id and the cancel marks,
 * so stop_task and the destructor can end a run from another thread.
 */
#include "core/codex_service.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "core/clock.h"
#include "core/codex_history.h"
#include "core/text.h"
#include "core/toml_editor.h"
#include "core/user_presenter.h"
#include "core/windows_runtime.h"
#include "platform/thread_name.h"
#include "platform/utf8_path.h"

namespace qm {

using json = nlohmann::json;

namespace {

// Output given to any task that ends stopped, whether it was cancelled while waiting or ended
// during its run.
constexpr const char* STOPPED_OUTPUT = "任务已停止";
// Output of a task when _codex_command yields no executable; the CLI is then never launched.
constexpr const char* CODEX_MISSING = "未找到 Codex CLI";

// Eight lowercase hex digits from a Mersenne Twister seeded once per thread; submit draws again
// while the id is already in tasks_, so ids stay unique among recorded tasks.
std::string new_task_id() {
    thread_local std::mt19937 generator{std::random_device{}()};
    char buffer[9];
    // Nine bytes hold eight digits plus the terminator; %08x pads, so 0x1f becomes "0000001f".
    std::snprintf(buffer, sizeof buffer, "%08x", static_cast<unsigned>(generator()));
    return buffer;
}

// A JSON value as a whole number: numbers cut toward zero, texts holding a whole decimal.
std::optional<long long> whole_number(const json& value) {
    // An unsigned value above the signed limit clamps to the largest long long instead of wrapping
    // negative.
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            auto u = value.get<unsigned long long>();
            return u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
                       ? std::numeric_limits<long long>::max()
                       : static_cast<long long>(u);
        }
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        // trunc cuts toward zero, so 3.9 gives 3 and -3.9 gives -3; NaN and infinities stay
        // non-finite and give no number.
        double d = std::trunc(value.get<double>());
        if (!std::isfinite(d)) {
            return std::nullopt;
        }
        // 2^63 is about 9.223e18, so bounds of 9.2e18 keep the cast below in range; anything at or
        // past them clamps to the limit.
        if (d >= 9.2e18)
            return std::numeric_limits<long long>::max();
        if (d <= -9.2e18)
            return std::numeric_limits<long long>::min();
        return static_cast<long long>(d);
    }
    if (value.is_string()) {
        // Trimmed first, so " 42 " reads as 42; an empty text or a lone sign gives no number.
        std::string s = text::trim(value.get<std::string>());
        std::size_t i = 0;
        if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
            i = 1;
        }
        if (i >= s.size()) {
            return std::nullopt;
        }
        // Only ASCII digits may follow the sign, so "1.5", "1e3" and "0x10" give no number.
        for (std::size_t k = i; k < s.size(); ++k) {
            if (s[k] < '0' || s[k] > '9')
                return std::nullopt;
        }
        // Any length of digits is a whole number; beyond the range it stops at the limit.
        const bool negative = s[0] == '-';
        long long n = 0;
        for (std::size_t k = i; k < s.size(); ++k) {
            const int digit = s[k] - '0';
            // Keeps n * 10 + digit within the limit: with n = 922337203685477580, digit 7 still
            // fits (exactly the maximum) but digit 8 clamps. A negative text is built as a
            // positive magnitude, so past the limit it returns the minimum.
            if (n > (std::numeric_limits<long long>::max() - digit) / 10) {
                return negative ? std::numeric_limits<long long>::min()
                                : std::numeric_limits<long long>::max();
            }
            n = n * 10 + digit;
        }
        // n never exceeds the maximum here, so negating it cannot overflow.
        return negative ? -n : n;
    }
    return std::nullopt;
}

// Token counts come from outside: a sum stops at the largest whole number, never wraps.
long long saturating_add(long long a, long long b) {
    // For example, (max - 5) + 10 returns max instead of wrapping to a negative count.
    if (b > 0 && a > std::numeric_limits<long long>::max() - b)
        return std::numeric_limits<long long>::max();
    if (b < 0 && a < std::numeric_limits<long long>::min() - b)
        return std::numeric_limits<long long>::min();
    return a + b;
}

// Absent, null, false, zero, empty text, empty list or object.
bool falsy(const json* value) {
    // Numbers are compared as doubles, so 0, 0.0 and -0.0 all count as false.
    if (value == nullptr || value->is_null())
        return true;
    if (value->is_boolean())
        return !value->get<bool>();
    if (value->is_number())
        return value->get<double>() == 0.0;
    if (value->is_string() || value->is_array() || value->is_object())
        return value->empty();
    return false;
}

// Points into `object` itself, so it is usable only while that value lives unchanged; a non-object
// or a missing key gives nullptr.
const json* member(const json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

// ordered_json keeps these keys in this order when serialized.
nlohmann::ordered_json Task::as_dict() const {
    return nlohmann::ordered_json{{"id", id},
                                  {"channel", channel},
                                  {"prompt", prompt},
                                  {"workspace", workspace},
                                  {"runtime", runtime},
                                  {"status", status},
                                  {"output", output},
                                  {"total_tokens", total_tokens},
                                  {"created_at", created_at},
                                  {"updated_at", updated_at}};
}

// Only done, failed and stopped are final; waiting and running are not.
bool is_final_status(std::string_view status) {
    return status == STATUS_DONE || status == STATUS_FAILED || status == STATUS_STOPPED;
}

// ---- event stream ----

EventStreamReader::EventStreamReader(ThreadStarted on_thread_started, Diagnostic on_diagnostic,
                                     Event on_event)
    : on_thread_started_(std::move(on_thread_started)),
      on_diagnostic_(std::move(on_diagnostic)),
      on_event_(std::move(on_event)) {}

// Each line is one JSON event. A line that is not a JSON object is kept trimmed as a diagnostic
// (blank ones are dropped), and the callback sees the stored copy.
void EventStreamReader::feed(std::string_view line) {
    // With exceptions turned off, bad JSON yields a discarded value instead of throwing.
    json event = json::parse(line, nullptr, false);
    if (event.is_discarded() || !event.is_object()) {
        std::string trimmed = text::trim(line);
        if (!trimmed.empty()) {
            diagnostics_.push_back(trimmed);
            if (on_diagnostic_)
                on_diagnostic_(diagnostics_.back());
        }
        return;
    }
    const json* type = member(event, "type");
    const bool typed = type && type->is_string();
    // thread.started carries the conversation id; the callback _execute supplies stores it in
    // sessions_ for later resumes.
    if (typed && *type == "thread.started") {
        const json* thread_id = member(event, "thread_id");
        if (thread_id && thread_id->is_string() && on_thread_started_) {
            on_thread_started_(thread_id->get<std::string>());
        }
    }
    const json* item = member(event, "item");
    if (typed && *type == "item.completed" && item && item->is_object()) {
        const json* item_type = member(*item, "type");
        // Each completed agent message replaces the one before, so the last one wins; a message
        // whose text is not a string resets the answer to empty.
        if (item_type && *item_type == "agent_message") {
            const json* answer = member(*item, "text");
            final_answer_ = answer && answer->is_string() ? answer->get<std::string>() : "";
        }
    }
    // Keeps the largest count any event reported rather than a sum, so repeated reports of a total
    // never add up.
    token_count_ = std::max(token_count_, CodexService::_usage_from_event(event));
    if (on_event_)
        on_event_(event);
}

// Looks at event.usage, item.usage and turn.usage in that order; the first that is an object
// decides the result, even when that result is 0.
long long CodexService::_usage_from_event(const json& event) {
    const json* candidates[3] = {member(event, "usage"), nullptr, nullptr};
    if (const json* item = member(event, "item"); item && item->is_object()) {
        candidates[1] = member(*item, "usage");
    }
    if (const json* turn = member(event, "turn"); turn && turn->is_object()) {
        candidates[2] = member(*turn, "usage");
    }
    for (const json* usage : candidates) {
        if (usage == nullptr || !usage->is_object()) {
            continue;
        }
        const json* total = member(*usage, "total_tokens");
        // A total_tokens of 0, null or empty text falls back to total_token_count, so
        // {"total_tokens":0,"total_token_count":50} gives 50.
        if (falsy(total)) {
            total = member(*usage, "total_token_count");
        }
        // A total that is not a whole number, such as "abc", falls through to summing the parts; a
        // negative total counts as 0.
        if (total && !total->is_null()) {
            if (auto n = whole_number(*total)) {
                return std::max(0LL, *n);
            }
        }
        // For example, input 100 and output 20 give 120. All four keys are added, negatives count
        // as 0, and parts that are not whole numbers are skipped.
        long long sum = 0;
        for (const char* key :
             {"input_tokens", "output_tokens", "prompt_tokens", "completion_tokens"}) {
            const json* part = member(*usage, key);
            if (falsy(part))
                continue;
            if (auto n = whole_number(*part)) {
                sum = saturating_add(sum, std::max(0LL, *n));
            }
        }
        return sum;
    }
    return 0;
}

// ---- service ----

namespace {

// What Codex recorded of the conversation, for a new one that carries it on.
std::string read_resume_context(const std::string& session_id, const std::string& runtime) {
    // The default context_builder when Options gives none; it reads at most DEFAULT_CONTEXT_BUDGET
    // of the recorded conversation.
    return build_resume_context(session_id, DEFAULT_CONTEXT_BUDGET, runtime);
}

}  // namespace

// A missing runtime manager becomes a default one, and the runtime is normalized, which may throw
// before the worker exists. The progress callback is wrapped so an observer that throws is logged
// rather than breaking a run.
CodexService::CodexService(std::string sandbox, TaskCallback on_task, LogCallback on_log,
                           Options options)
    : on_task_(std::move(on_task)),
      on_log_(std::move(on_log)),
      environment_provider_(std::move(options.environment_provider)),
      runtime_manager_(options.runtime_manager ? std::move(options.runtime_manager)
                                               : std::make_shared<CodexRuntimeManager>()),
      context_builder_(options.context_builder ? std::move(options.context_builder)
                                               : ContextBuilder(read_resume_context)),
      locator_(std::move(options.locations)),
      sandbox_(std::move(sandbox)),
      model_(text::trim(options.model)),
      runtime_(normalize_runtime(options.runtime)),
      chinese_mode_(options.chinese_mode),
      progress_(options.on_progress
                    ? ProgressCallback([this, on_progress = std::move(options.on_progress)](
                                           const TaskProgress& progress) {
                          // Runs on whatever thread reports progress; a throw is logged and
                          // swallowed so it never reaches the run.
                          try {
                              on_progress(progress);
                          } catch (const std::exception& error) {
                              log("WARN", error.what(), "");
                          } catch (...) {
                          }
                      })
                    : ProgressCallback(),
                options.progress_interval) {
    // Started in the body, after every member the worker touches has been initialized.
    worker_ = std::thread([this] {
        platform::set_current_thread_name("codex-service");
        worker_loop();
    });
}

// stopping_ wakes the worker and makes it return before it pops again, so queued entries never
// run. shutting_down_ and terminating the current process let a running task end, so join does not
// wait out a whole run.
CodexService::~CodexService() {
    {
        std::lock_guard lock(queue_mutex_);
        stopping_ = true;
    }
    queue_changed_.notify_all();
    std::shared_ptr<platform::ChildProcess> process;
    {
        std::lock_guard lock(_cancel_lock);
        shutting_down_ = true;
        process = current_process_;
    }
    if (process) {
        process->terminate();
    }
    if (worker_.joinable()) {
        worker_.join();
    }
}

// For example "codex_plus:room1"; each runtime keeps its own conversation per channel.
std::string CodexService::session_key(const std::string& runtime, const std::string& channel) {
    return runtime + ":" + channel;
}

// An unknown runtime throws before anything is recorded, and an empty one means the service
// default. The returned copy is the waiting snapshot.
Task CodexService::submit(const std::string& channel, const std::string& prompt,
                          const std::string& workspace, ReplyCallback reply,
                          ResultCallback result_callback, std::optional<std::string> session_id,
                          std::optional<std::string> runtime) {
    const std::string now = local_timestamp();
    Task task;
    {
        std::lock_guard lock(mutex_);
        const std::string chosen = runtime && !runtime->empty() ? *runtime : runtime_;
        task.runtime = normalize_runtime(chosen);  // throws before anything is queued
        // Drawn under mutex_, so no other submit can take the same id between the check and the
        // insert.
        do {
            task.id = new_task_id();
        } while (tasks_.count(task.id) != 0);
        task.channel = channel;
        task.prompt = prompt;
        task.workspace = workspace;
        task.created_at = now;
        task.updated_at = now;
        // tasks_ keeps every task for the service's lifetime; task_order_ keeps submission order
        // for list_tasks.
        tasks_.emplace(task.id, task);
        task_order_.push_back(task.id);
    }
    // Announced before it is queued, so no observer sees "执行中" ahead of "等待中".
    notify(task);
    {
        std::lock_guard lock(queue_mutex_);
        // The Entry carries the callbacks and the optional session id; these live only in the
        // queue, not in tasks_.
        queue_.push_back(
            Entry{task.id, std::move(reply), std::move(result_callback), std::move(session_id)});
    }
    queue_changed_.notify_one();
    return task;
}

// An empty or absent runtime clears the entry for the current default runtime.
void CodexService::reset_session(const std::string& channel, std::optional<std::string> runtime) {
    std::lock_guard lock(mutex_);
    const std::string id = normalize_runtime(runtime && !runtime->empty() ? *runtime : runtime_);
    sessions_.erase(session_key(id, channel));
}

void CodexService::set_model(const std::string& model) {
    std::lock_guard lock(mutex_);
    model_ = text::trim(model);
    // Every stored session is dropped, so the next task of each channel starts a new conversation;
    // a resume passes no --model.
    sessions_.clear();
}

void CodexService::set_runtime(const std::string& runtime) {
    // Normalized before the lock, so an unknown runtime throws with nothing changed.
    std::string id = normalize_runtime(runtime);
    std::lock_guard lock(mutex_);
    runtime_ = std::move(id);
    sessions_.clear();
}

void CodexService::set_chinese_mode(bool enabled) {
    std::lock_guard lock(mutex_);
    chinese_mode_ = enabled;
    sessions_.clear();
}

void CodexService::set_environment_provider(EnvironmentProvider provider) {
    std::lock_guard lock(mutex_);
    environment_provider_ = std::move(provider);
}

std::string CodexService::sandbox() const {
    std::lock_guard lock(mutex_);
    return sandbox_;
}
std::string CodexService::model() const {
    std::lock_guard lock(mutex_);
    return model_;
}
std::string CodexService::runtime() const {
    std::lock_guard lock(mutex_);
    return runtime_;
}
bool CodexService::chinese_mode() const {
    std::lock_guard lock(mutex_);
    return chinese_mode_;
}

// Returns false when no process runs. The flag is set under the lock before terminating, so
// run_protected sees it and skips the fallback retry.
bool CodexService::stop_current() {
    std::shared_ptr<platform::ChildProcess> process;
    {
        std::lock_guard lock(_cancel_lock);
        process = current_process_;
        if (!process || !process->running()) {
            return false;
        }
        // A run ended on request must not be redone as a fallback conversation.
        current_run_stopped_ = true;
    }
    return process->terminate();
}

// Only known tasks are marked. A waiting task is stopped when the worker reaches it in run_entry;
// a running one is terminated now.
bool CodexService::stop_task(const std::string& task_id) {
    {
        std::lock_guard lock(mutex_);
        if (tasks_.count(task_id) == 0) {
            return false;
        }
    }
    bool is_current = false;
    {
        std::lock_guard lock(_cancel_lock);
        _cancelled_tasks.insert(task_id);
        is_current = current_task_id_ == task_id;
    }
    if (is_current) {
        stop_current();
    }
    return true;
}

std::optional<Task> CodexService::get_task(const std::string& task_id) const {
    std::lock_guard lock(mutex_);
    auto it = tasks_.find(task_id);
    if (it == tasks_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<TaskProgress> CodexService::progress(const std::string& task_id) const {
    return progress_.snapshot(task_id);
}

// Newest first.
std::vector<Task> CodexService::list_tasks() const {
    std::lock_guard lock(mutex_);
    std::vector<Task> out;
    out.reserve(task_order_.size());
    for (auto it = task_order_.rbegin(); it != task_order_.rend(); ++it) {
        // Every id in task_order_ is in tasks_, since submit adds both under the same lock.
        out.push_back(tasks_.at(*it));
    }
    return out;
}

std::optional<std::string> CodexService::session(const std::string& channel,
                                                 std::optional<std::string> runtime) const {
    std::lock_guard lock(mutex_);
    const std::string id = normalize_runtime(runtime && !runtime->empty() ? *runtime : runtime_);
    auto it = sessions_.find(session_key(id, channel));
    if (it == sessions_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// ---- worker ----

void CodexService::worker_loop() {
    // stopping_ is tested before the queue, so shutdown leaves remaining entries unrun.
    for (;;) {
        Entry entry;
        {
            std::unique_lock lock(queue_mutex_);
            queue_changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                return;
            }
            entry = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            run_entry(entry);
        } catch (const std::exception& error) {
            // The worker outlives any task.
            log("WARN", error.what(), "");
        } catch (...) {
        }
        // Called after every entry, even one that threw, so no progress record stays open.
        progress_.end(entry.task_id);
    }
}

// Consumes the mark, so a task is stopped only once for each stop_task call.
bool CodexService::take_cancel_mark(const std::string& task_id) {
    std::lock_guard lock(_cancel_lock);
    return _cancelled_tasks.erase(task_id) > 0;
}

// The change and the updated_at stamp happen under mutex_, and a copy is returned so callers can
// notify without the lock; an unknown id throws from at().
Task CodexService::change_task(const std::string& task_id,
                               const std::function<void(Task&)>& change) {
    std::lock_guard lock(mutex_);
    Task& task = tasks_.at(task_id);
    change(task);
    task.updated_at = local_timestamp();
    return task;
}

// An observer that throws is logged against the task's channel and the run goes on.
void CodexService::notify(const Task& snapshot) {
    if (!on_task_)
        return;
    try {
        on_task_(snapshot);
    } catch (const std::exception& error) {
        log("WARN", error.what(), snapshot.channel);
    } catch (...) {
    }
}

// Every exception is swallowed here, so log itself never throws into callers.
void CodexService::log(const std::string& level, const std::string& message,
                       const std::string& channel) {
    if (!on_log_)
        return;
    try {
        on_log_(level, message, channel);
    } catch (...) {
        // A failing log sink must not take a task down with it.
    }
}

void CodexService::send_reply(const Entry& entry, const Task& task, const std::string& text) {
    if (!entry.reply)
        return;
    try {
        entry.reply(text);
    } catch (const std::exception& error) {
        log("WARN", std::string("消息回复暂时失败：") + error.what(), task.channel);
    } catch (...) {
        log("WARN", "消息回复暂时失败：", task.channel);
    }
}

void CodexService::send_result(const Entry& entry, const Task& task) {
    if (!entry.result_callback)
        return;
    try {
        entry.result_callback(task);
    } catch (const std::exception& error) {
        log("WARN", std::string("任务结果回传暂时失败：") + error.what(), task.channel);
    } catch (...) {
        log("WARN", "任务结果回传暂时失败：", task.channel);
    }
}

// A task cancelled while it waited ends stopped without launching anything; otherwise it is marked
// running, progress begins, and the command and environment are resolved before the protected run.
void CodexService::run_entry(Entry& entry) {
    if (take_cancel_mark(entry.task_id)) {
        Task stopped = change_task(entry.task_id, [](Task& t) {
            t.status = STATUS_STOPPED;
            t.output = STOPPED_OUTPUT;
        });
        notify(stopped);
        send_result(entry, stopped);
        return;
    }

    Task task = change_task(entry.task_id, [](Task& t) { t.status = STATUS_RUNNING; });
    notify(task);
    progress_.begin(task.id);

    // No executable: the task fails at once with a reply and a result, and the CLI is never
    // launched.
    CodexCommand command = _codex_command();
    if (!command.executable) {
        Task failed = change_task(entry.task_id, [](Task& t) {
            t.status = STATUS_FAILED;
            t.output = CODEX_MISSING;
        });
        progress_.end(task.id);
        notify(failed);
        send_reply(entry, failed, std::string(REPLY_PREFIX) + failed.output);
        send_result(entry, failed);
        return;
    }

    std::optional<Environment> environment;
    std::optional<std::string> environment_error;
    // A failing environment is kept rather than thrown, so run_protected reports it through the
    // same path that clears state and notifies.
    try {
        environment = _environment(task.runtime);
    } catch (const std::exception& error) {
        environment_error = error.what();
    }

    // Only Codex++ needs its interface running; a failed start is just a warning and the task
    // still runs.
    if (environment && task.runtime == RUNTIME_CODEX_PLUS) {
        try {
            runtime_manager_->ensure_started(task.runtime, *environment);
        } catch (const std::exception& error) {
            log("WARN",
                std::string("Codex++ 界面暂未启动，任务仍会写入其共享项目记录：") + error.what(),
                task.channel);
        }
    }

    run_protected(entry, task, command, environment, environment_error);
}

void CodexService::run_protected(Entry& entry, const Task& task, const CodexCommand& command,
                                 const std::optional<Environment>& environment,
                                 const std::optional<std::string>& environment_error) {
    // An explicit session id from the submitter wins; otherwise the stored one for runtime:channel
    // is resumed, if any.
    std::optional<std::string> session = entry.session_id;
    if (!session || session->empty()) {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(session_key(task.runtime, task.channel));
        session = it == sessions_.end() ? std::nullopt : std::optional<std::string>(it->second);
    }

    try {
        // Rethrown inside the try so it lands in the catch below, which marks the task failed.
        if (environment_error) {
            throw std::runtime_error(*environment_error);
        }
        {
            // Reset per run, so a stop aimed at an earlier run does not block this task's retry.
            std::lock_guard lock(_cancel_lock);
            current_task_id_ = task.id;
            current_run_stopped_ = false;
        }
        keep_awake(true);
        RunResult run = _execute(*command.executable, command.prefix_args, task, session,
                                 std::nullopt, environment);

        bool stopped_on_request = false;
        {
            std::lock_guard lock(_cancel_lock);
            stopped_on_request =
                current_run_stopped_ || shutting_down_ || _cancelled_tasks.count(task.id) > 0;
        }
        // Retried only after a failed resume that nobody asked to stop. The retry is a new
        // conversation whose prompt carries the recorded context, and its thread.started replaces
        // the stored session.
        if (session && run.exit_code != 0 && !stopped_on_request) {
            log("WARN", "旧对话无法直接继续，已自动改用兼容方式处理", task.channel);
            std::string context = context_builder_(*session, task.runtime);
            RunResult retry = _execute(*command.executable, command.prefix_args, task, std::nullopt,
                                       _fallback_prompt(context, task.prompt), environment);
            // Exit code and answer come from the retry alone; diagnostics are appended and token
            // counts added.
            run.exit_code = retry.exit_code;
            run.final_answer = retry.final_answer;
            run.diagnostics.insert(run.diagnostics.end(), retry.diagnostics.begin(),
                                   retry.diagnostics.end());
            run.token_count = saturating_add(run.token_count, retry.token_count);
        }

        std::string raw;
        if (!run.final_answer.empty()) {
            raw = run.final_answer;
        } else if (!run.diagnostics.empty()) {
            const std::size_t first = run.diagnostics.size() > 8 ? run.diagnostics.size() - 8 : 0;
            std::vector<std::string> tail(run.diagnostics.begin() + static_cast<long>(first),
                                          run.diagnostics.end());
            raw = text::join(tail, "\n");
        } else if (run.exit_code != 0) {
            raw = "Codex 退出码：" + std::to_string(run.exit_code);
        }
        // Exit code 0 with nothing printed reads as the empty result, not as an exit code.
        const bool failed = run.exit_code != 0;
        Task finished = change_task(task.id, [&](Task& t) {
            t.status = failed ? STATUS_FAILED : STATUS_DONE;
            t.total_tokens = std::max(0LL, run.token_count);
            t.output = friendly_result(raw, failed);
        });
        // The reply is cut to REPLY_LIMIT code points; the catch path below sends no reply.
        send_reply(
            entry, finished,
            std::string(REPLY_PREFIX) + text::first_code_points(finished.output, REPLY_LIMIT));
    } catch (const std::exception& error) {
        // An exception marks the task failed with a friendly message; the cleanup below still
        // runs.
        change_task(task.id, [&](Task& t) {
            t.status = STATUS_FAILED;
            t.output = friendly_result(error.what(), true);
        });
    }

    // Runs after either path, so the current process and task id are always cleared.
    keep_awake(false);
    bool stopped = false;
    {
        std::lock_guard lock(_cancel_lock);
        current_process_.reset();
        current_task_id_.clear();
        // A cancel mark taken here overrides the run's outcome: the task ends stopped.
        stopped = _cancelled_tasks.erase(task.id) > 0;
    }
    // Called even when not stopped, so the final snapshot carries a fresh updated_at.
    Task final_task = change_task(task.id, [&](Task& t) {
        if (stopped) {
            t.status = STATUS_STOPPED;
            t.output = STOPPED_OUTPUT;
        }
    });
    // The last step reaches observers before the outcome, and no step after it.
    progress_.end(task.id);
    notify(final_task);
    send_result(entry, final_task);
}

// ---- one run ----

std::string CodexService::_prepare_prompt(const std::string& prompt) const {
    // chinese_mode() takes mutex_ itself, so this must not be called while mutex_ is held.
    if (!chinese_mode()) {
        return prompt;
    }
    return std::string(CHINESE_MODE_INSTRUCTION) + "\n\n" + prompt;
}

// With no recorded context the fallback run gets the plain prompt.
std::string CodexService::_fallback_prompt(const std::string& context, const std::string& prompt) {
    if (context.empty()) {
        return prompt;
    }
    return std::string(FALLBACK_INTRODUCTION) + "\n\n" + context + "\n\n" +
           std::string(FALLBACK_REQUEST_LABEL) + "\n" + prompt;
}

// A set provider replaces the runtime manager's environment entirely.
Environment CodexService::_environment(const std::string& runtime) const {
    EnvironmentProvider provider;
    {
        // A copy, so the provider runs without the lock and may be replaced meanwhile.
        std::lock_guard lock(mutex_);
        provider = environment_provider_;
    }
    if (provider) {
        return provider(runtime);
    }
    return runtime_manager_->environment(runtime);
}

// Builds the CLI arguments: prefix, then `exec` with either resume options or model and sandbox
// options, then `--` and the prompt.
std::vector<std::string> CodexService::_arguments(const std::vector<std::string>& prefix_args,
                                                  const std::optional<std::string>& session_id,
                                                  const std::string& prepared_prompt) const {
    std::string model_name;
    std::string sandbox_mode;
    {
        std::lock_guard lock(mutex_);
        model_name = model_;
        sandbox_mode = sandbox_;
    }
    std::vector<std::string> args = prefix_args;
    args.push_back("exec");
    if (session_id) {
        // `exec resume` has no --sandbox and would fall back to read-only; the override is a
        // TOML value, quoted so the setting cannot add keys of its own.
        // A session id can come from a remote submitter: like the prompt, never an option.
        args.insert(args.end(), {"resume", "--json", "--skip-git-repo-check", "-c",
                                 "sandbox_mode=" + toml_quote(sandbox_mode), "--", *session_id});
    } else {
        // A model is passed only for a new conversation.
        if (!model_name.empty()) {
            args.insert(args.end(), {"--model", model_name});
        }
        args.insert(args.end(),
                    {"--json", "--skip-git-repo-check", "--sandbox", sandbox_mode, "--"});
    }
    // The prompt is never read as an option, whatever it starts with.
    args.push_back(prepared_prompt);
    return args;
}

RunResult CodexService::_execute(const std::filesystem::path& executable,
                                 const std::vector<std::string>& prefix_args, const Task& task,
                                 const std::optional<std::string>& session_id,
                                 const std::optional<std::string>& prompt,
                                 const std::optional<Environment>& environment) {
    // Launches one CLI run in the task's workspace and reads its event stream to the end.
    platform::LaunchSpec spec;
    spec.executable = executable;
    spec.arguments =
        _arguments(prefix_args, session_id, _prepare_prompt(prompt ? *prompt : task.prompt));
    // Without a given environment one is fetched afresh for the task's runtime.
    spec.environment = environment ? *environment : _environment(task.runtime);
    spec.working_directory = platform::utf8_to_path(task.workspace);

    // Published under _cancel_lock so stop_current and the destructor can terminate it.
    std::shared_ptr<platform::ChildProcess> process = platform::ChildProcess::start(spec);
    bool shutting_down = false;
    {
        std::lock_guard lock(_cancel_lock);
        current_process_ = process;
        shutting_down = shutting_down_;
    }
    if (shutting_down) {
        // Started while the service was being destroyed: quitting must not wait for it.
        process->terminate();
    }

    const std::string key = session_key(task.runtime, task.channel);
    // The thread-id callback writes sessions_ under mutex_; the key is the task's own runtime and
    // channel, not the current default.
    EventStreamReader reader(
        [&](const std::string& thread_id) {
            std::lock_guard lock(mutex_);
            sessions_[key] = thread_id;
        },
        [&](const std::string& line) { log("DEBUG", line, task.channel); },
        [&, wording = StepWording(secret_values(spec.environment))](const json& event) {
            if (auto step = wording.step(event))
                progress_.add_step(task.id, std::move(*step));
        });
    std::string line;
    // Reads output until the stream ends; each line is made valid UTF-8 before parsing.
    while (process->read_line(line)) {
        reader.feed(text::sanitize_utf8(line));
    }
    RunResult result;
    // Waited on only after the stream is drained, so the exit code follows all of the output.
    result.exit_code = process->wait();
    result.final_answer = reader.final_answer();
    result.diagnostics = reader.diagnostics();
    result.token_count = reader.token_count();
    return result;
}

}  // namespace qm
