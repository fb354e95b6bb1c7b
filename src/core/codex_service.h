#pragma once

// The task engine: one queue, one worker, one Codex process at a time.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codex_locator.h"
#include "core/codex_runtime.h"
#include "core/task_progress.h"
#include "platform/process.h"

namespace qm {

inline constexpr const char* STATUS_QUEUED = "等待中";
inline constexpr const char* STATUS_RUNNING = "执行中";
inline constexpr const char* STATUS_DONE = "已完成";
inline constexpr const char* STATUS_FAILED = "失败";
inline constexpr const char* STATUS_STOPPED = "已停止";

inline constexpr std::string_view REPLY_PREFIX = "QuenmoralAI：";
inline constexpr std::size_t REPLY_LIMIT = 4000;

inline constexpr std::string_view CHINESE_MODE_INSTRUCTION =
    "请始终使用简体中文与用户沟通。界面面向普通用户，先用大白话说明结果；除非用户明确索要，"
    "否则不要展示大段代码、命令输出或内部技术日志。";
inline constexpr std::string_view FALLBACK_INTRODUCTION =
    "请在当前项目中继续完成用户的工作。下面是此前对话的文字记录，代码和技术日志已经隐藏，"
    "仅用于理解上下文。";
inline constexpr std::string_view FALLBACK_REQUEST_LABEL = "用户这次的要求：";

struct Task {
    std::string id;
    std::string channel;
    std::string prompt;
    std::string workspace;
    std::string runtime;
    std::string status = STATUS_QUEUED;
    std::string output;
    long long total_tokens = 0;
    std::string created_at;
    std::string updated_at;

    nlohmann::ordered_json as_dict() const;
};

bool is_final_status(std::string_view status);

using TaskCallback = std::function<void(const Task&)>;
using LogCallback = std::function<void(const std::string& level, const std::string& message,
                                       const std::string& channel)>;
using ReplyCallback = std::function<void(const std::string& text)>;
using ResultCallback = std::function<void(const Task&)>;
using EnvironmentProvider = std::function<Environment(const std::string& runtime)>;
// Text of an earlier conversation, used when Codex cannot continue it.
using ContextBuilder =
    std::function<std::string(const std::string& session_id, const std::string& runtime)>;

// What one Codex run produced.
struct RunResult {
    int exit_code = 0;
    std::string final_answer;
    std::vector<std::string> diagnostics;
    long long token_count = 0;
};

// Reads Codex's JSON event stream line by line.
class EventStreamReader {
  public:
    using ThreadStarted = std::function<void(const std::string& thread_id)>;
    using Diagnostic = std::function<void(const std::string& line)>;
    using Event = std::function<void(const nlohmann::json& event)>;

    // `on_event` sees every event (a JSON object line) once it has been read.
    EventStreamReader(ThreadStarted on_thread_started, Diagnostic on_diagnostic,
                      Event on_event = {});

    // One output line, already valid UTF-8.
    void feed(std::string_view line);

    const std::string& final_answer() const { return final_answer_; }
    const std::vector<std::string>& diagnostics() const { return diagnostics_; }
    long long token_count() const { return token_count_; }

  private:
    ThreadStarted on_thread_started_;
    Diagnostic on_diagnostic_;
    Event on_event_;
    std::string final_answer_;
    std::vector<std::string> diagnostics_;
    long long token_count_ = 0;
};

struct CodexServiceOptions {
    std::string model;
    std::string runtime = RUNTIME_CODEX;
    EnvironmentProvider environment_provider;  // the runtime manager's environment when empty
    std::shared_ptr<CodexRuntimeManager> runtime_manager;  // a new one when empty
    bool chinese_mode = true;
    ContextBuilder context_builder;  // the conversation's own history when empty
    CodexLocations locations;        // where Codex is looked for
    // What the running task is doing, at most once per progress_interval (the last change
    // always arrives, before the task's final change). Called on the service's own threads.
    ProgressCallback on_progress;
    std::chrono::milliseconds progress_interval = PROGRESS_INTERVAL;
};

class CodexService {
  public:
    using Options = CodexServiceOptions;

    // Starts the worker at once. An unsupported runtime throws std::invalid_argument.
    CodexService(std::string sandbox, TaskCallback on_task, LogCallback on_log,
                 Options options = {});
    ~CodexService();
    CodexService(const CodexService&) = delete;
    CodexService& operator=(const CodexService&) = delete;

    Task submit(const std::string& channel, const std::string& prompt, const std::string& workspace,
                ReplyCallback reply = {}, ResultCallback result_callback = {},
                std::optional<std::string> session_id = std::nullopt,
                std::optional<std::string> runtime = std::nullopt);

    void reset_session(const std::string& channel,
                       std::optional<std::string> runtime = std::nullopt);
    void set_model(const std::string& model);
    void set_runtime(const std::string& runtime);
    void set_chinese_mode(bool enabled);
    // Where later runs take their environment from; empty means the runtime manager's.
    void set_environment_provider(EnvironmentProvider provider);

    bool stop_current();
    bool stop_task(const std::string& task_id);

    std::optional<Task> get_task(const std::string& task_id) const;
    // The task's steps so far and its running time; nullopt unless it is running now.
    std::optional<TaskProgress> progress(const std::string& task_id) const;
    std::vector<Task> list_tasks() const;  // newest first

    // The conversation that the next task of this source would continue.
    std::optional<std::string> session(const std::string& channel,
                                       std::optional<std::string> runtime = std::nullopt) const;

    std::string sandbox() const;
    std::string model() const;
    std::string runtime() const;
    bool chinese_mode() const;
    CodexRuntimeManager& runtime_manager() const { return *runtime_manager_; }

    // Steps of a run, reachable for tests.
    CodexCommand _codex_command() const { return locator_.task_command(); }
    std::optional<std::filesystem::path> _installed_codex_command() const {
        return locator_.installed_copy();
    }
    std::vector<std::string> _arguments(const std::vector<std::string>& prefix_args,
                                        const std::optional<std::string>& session_id,
                                        const std::string& prepared_prompt) const;
    RunResult _execute(const std::filesystem::path& executable,
                       const std::vector<std::string>& prefix_args, const Task& task,
                       const std::optional<std::string>& session_id,
                       const std::optional<std::string>& prompt,
                       const std::optional<Environment>& environment);
    std::string _prepare_prompt(const std::string& prompt) const;
    static std::string _fallback_prompt(const std::string& context, const std::string& prompt);
    Environment _environment(const std::string& runtime) const;
    static long long _usage_from_event(const nlohmann::json& event);

  private:
    struct Entry {
        std::string task_id;
        ReplyCallback reply;
        ResultCallback result_callback;
        std::optional<std::string> session_id;
    };

    void worker_loop();
    void run_entry(Entry& entry);
    void run_protected(Entry& entry, const Task& task, const CodexCommand& command,
                       const std::optional<Environment>& environment,
                       const std::optional<std::string>& environment_error);

    // Applies `change` to the task under the lock and returns a snapshot for callbacks.
    Task change_task(const std::string& task_id, const std::function<void(Task&)>& change);
    void notify(const Task& snapshot);
    void send_reply(const Entry& entry, const Task& task, const std::string& text);
    void send_result(const Entry& entry, const Task& task);
    void log(const std::string& level, const std::string& message, const std::string& channel);
    bool take_cancel_mark(const std::string& task_id);
    static std::string session_key(const std::string& runtime, const std::string& channel);

    TaskCallback on_task_;
    LogCallback on_log_;
    EnvironmentProvider environment_provider_;  // read and replaced under mutex_
    std::shared_ptr<CodexRuntimeManager> runtime_manager_;
    ContextBuilder context_builder_;
    CodexLocator locator_;

    // Guards tasks, sessions and the settings below; never held while calling out.
    mutable std::mutex mutex_;
    std::string sandbox_;
    std::string model_;
    std::string runtime_;
    bool chinese_mode_ = true;
    std::map<std::string, Task> tasks_;
    std::vector<std::string> task_order_;
    std::map<std::string, std::string> sessions_;

    std::mutex queue_mutex_;
    std::condition_variable queue_changed_;
    std::deque<Entry> queue_;
    bool stopping_ = false;

    // Guards stop marks, the current task and its process; never held while waiting.
    mutable std::mutex _cancel_lock;
    std::set<std::string> _cancelled_tasks;
    std::string current_task_id_;
    std::shared_ptr<platform::ChildProcess> current_process_;
    bool current_run_stopped_ = false;
    bool shutting_down_ = false;  // the service is being destroyed: no run may go on

    ProgressTracker progress_;

    std::thread worker_;
};

}  // namespace qm
