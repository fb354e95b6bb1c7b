/*
 * Links the desktop program to a cloud job service. One poll thread per session asks for the next
 * job, checks its prompt and folder, and submits it to CodexService. Heartbeat threads then check
 * that the service still runs each job, and delivery threads post the result back with backoff.
 * Polls that take no job start catalog syncs, spaced apart, which upload conversation lists and
 * any message histories the service asks for. All shared state sits in Core under four mutexes:
 * stop and session, workers, results, and catalog. Each start() raises a generation number, so
 * loops and requests of an older session stop on their own. The file also makes new project
 * folders and reads job and config answers.
 */
#include "core/cloud_connector.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/cloud_http.h"
#include "core/codex_catalog.h"
#include "core/codex_history.h"
#include "core/security.h"
#include "core/text.h"
#include "core/user_presenter.h"
#include "platform/thread_name.h"
#include "platform/utf8_path.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The check runs byte by byte. UTF-8 bytes of 0x80 and above pass, so non-ASCII names are allowed.
bool has_refused_character(std::string_view name) {
    return std::any_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 ||
               std::string_view(R"(<>:"/\|?*)").find(c) != std::string_view::npos;
    });
}

// Only the part before the first dot is compared, case-folded on both sides. For "Name.v2" the
// stem "name" is matched against every reserved entry, so a reserved stem with any extension is
// refused.
bool is_reserved_name(std::string_view name) {
    const std::string stem = text::to_lower_ascii(name.substr(0, name.find('.')));
    return std::any_of(
        WINDOWS_RESERVED_PROJECT_NAMES.begin(), WINDOWS_RESERVED_PROJECT_NAMES.end(),
        [&](std::string_view reserved) { return text::to_lower_ascii(reserved) == stem; });
}

// The usable project name, or a refusal.
std::string project_folder_name(std::optional<std::string_view> project_name) {
    // A missing name becomes empty and is refused below.
    const std::string raw = text::trim(project_name.value_or(""));
    std::string name = raw;
    // After trimming, any trailing dots or spaces are stripped. If anything was stripped, name no
    // longer equals raw and the name is refused. For example, "demo." gives "demo", which differs
    // from raw.
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) {
        name.pop_back();
    }
    // A name that ended in a dot would lose it on Windows and name another folder.
    if (name.empty() || name != raw || name == "." || name == ".." || has_refused_character(name) ||
        is_reserved_name(name)) {
        throw std::invalid_argument(std::string(PROJECT_NAME_REFUSED));
    }
    return name;
}

// A workspace whose own folder name is one of the container names holds new projects inside it.
// Any other workspace gets them as siblings.
bool is_container(const fs::path& folder) {
    const std::string name = text::to_lower_ascii(platform::path_to_utf8(folder.filename()));
    return std::find(PROJECT_CONTAINER_NAMES.begin(), PROJECT_CONTAINER_NAMES.end(), name) !=
           PROJECT_CONTAINER_NAMES.end();
}

}  // namespace

// Returns the new folder's UTF-8 path after adding it to allowed_workspaces and saving.
// invalid_argument covers bad, unsafe or existing names. runtime_error covers an unusable
// workspace or a failed create.
std::string _create_project_workspace(AppSettings& settings,
                                      std::optional<std::string_view> project_name) {
    const std::string name = project_folder_name(project_name);

    std::string workspace_setting;
    {
        auto lock = settings.lock();
        workspace_setting = settings.workspace;
    }
    const std::optional<std::string> workspace = normalize_workspace(workspace_setting);
    std::error_code error;
    // The workspace must both normalize and be an existing directory. Any filesystem error counts
    // as unavailable.
    if (!workspace || !fs::is_directory(platform::utf8_to_path(*workspace), error)) {
        throw std::runtime_error(std::string(PROJECT_LOCATION_UNAVAILABLE));
    }
    const fs::path current = platform::utf8_to_path(*workspace);
    const fs::path parent = is_container(current) ? current : current.parent_path();

    // Resolved like the workspace: a name that leads elsewhere (an existing link) is refused.
    const std::optional<std::string> resolved =
        normalize_workspace(platform::path_to_utf8(parent / platform::utf8_to_path(name)));
    // The normalized result must sit directly under the chosen parent. A name that resolves
    // anywhere else is refused.
    if (!resolved || platform::utf8_to_path(*resolved).parent_path() != parent) {
        throw std::invalid_argument(std::string(PROJECT_NAME_UNSAFE));
    }
    const fs::path folder = platform::utf8_to_path(*resolved);
    // symlink_status is used so that a dangling link also counts as existing.
    if (fs::exists(fs::symlink_status(folder, error))) {
        throw std::invalid_argument(std::string(PROJECT_EXISTS));
    }
    // One level only: a parent that went missing is not made again.
    if (!fs::create_directory(folder, error)) {
        if (error) {
            throw std::runtime_error(error.message());
        }
        throw std::invalid_argument(std::string(PROJECT_EXISTS));  // made meanwhile
    }

    const std::string path = platform::path_to_utf8(folder);
    // The lock stays held through the append and the save. A path already on the list is not added
    // twice.
    auto lock = settings.lock();
    auto& allowed = settings.allowed_workspaces;
    if (std::find(allowed.begin(), allowed.end(), path) == allowed.end()) {
        allowed.push_back(path);
    }
    settings.save();
    return path;
}

// ---- the connection ----

namespace {

constexpr const char* CHANNEL = "cloud";
constexpr const char* CANNOT_READ_JOB = "云端返回的任务无法识别";

// Python-like emptiness: the service marks "no job" with any empty value.
bool is_empty_value(const nlohmann::json& value) {
    if (value.is_null())
        return true;
    if (value.is_object() || value.is_array() || value.is_string())
        return value.empty() || (value.is_string() && value.get_ref<const std::string&>().empty());
    if (value.is_boolean())
        return !value.get<bool>();
    if (value.is_number_integer() || value.is_number_unsigned())
        return value.get<long long>() == 0;
    if (value.is_number_float())
        return value.get<double>() == 0.0;
    return false;
}

// Returns an empty string when the key is missing or its value is not a string.
std::string text_member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// Three outcomes. A non-object answer or a non-object job throws. A missing or empty "job" gives
// nullopt. Otherwise the job's fields are read.
std::optional<CloudJob> read_cloud_job(const nlohmann::json& next_job_answer) {
    if (!next_job_answer.is_object())
        throw std::invalid_argument(CANNOT_READ_JOB);
    const auto found = next_job_answer.find("job");
    if (found == next_job_answer.end() || is_empty_value(*found))
        return std::nullopt;
    const nlohmann::json& job = *found;
    if (!job.is_object())
        throw std::invalid_argument(CANNOT_READ_JOB);
    CloudJob read;
    const auto id = job.find("id");
    if (id != job.end() && id->is_string())
        read.id = id->get<std::string>();
    else if (id != job.end() && (id->is_number_integer() || id->is_number_unsigned()))
        read.id = id->dump();
    if (read.id.empty())
        throw std::invalid_argument(std::string(CLOUD_JOB_WITHOUT_ID));
    // A missing or non-string prompt leaves prompt unset. handle_job then refuses the job.
    if (const auto prompt = job.find("prompt"); prompt != job.end() && prompt->is_string())
        read.prompt = prompt->get<std::string>();
    const auto create = job.find("create_project");
    // Only a JSON true counts. A string "true" or the number 1 leaves it false.
    read.create_project = create != job.end() && create->is_boolean() && create->get<bool>();
    read.project_name = text_member(job, "project_name");
    read.workspace = text_member(job, "workspace");
    read.runtime = text_member(job, "runtime");
    read.conversation_id = text_member(job, "conversation_id");
    return read;
}

// A download_url starting with "/" gets the base prepended, so base "B" and "/file" give "B/file".
// Absolute URLs, non-string values and a missing key are returned unchanged.
nlohmann::json resolve_client_config(nlohmann::json answer, std::string_view base_url) {
    if (!answer.is_object())
        throw std::runtime_error("云端返回的配置无法识别");
    const auto url = answer.find("download_url");
    if (url != answer.end() && url->is_string()) {
        const std::string path = url->get<std::string>();
        if (!path.empty() && path.front() == '/')
            *url = std::string(base_url) + path;
    }
    return answer;
}

// Everything the connector's threads share. Threads hold a plain pointer to it and are all
// joined before it goes; the task service's result callbacks hold a weak one, since they may
// come after the connector is gone.
struct CloudConnector::Core : std::enable_shared_from_this<Core> {
    // What one start() handed out; loops end when the generation is no longer current.
    struct Session {
        // Each thread copies its session, so a later start() never changes the base, token or
        // generation that an older thread uses.
        std::uint64_t generation = 0;
        std::string base;
        std::string token;
    };

    Core(CodexService& service, AppSettings& settings, LogCallback on_log, Options options)
        : service(service),
          settings(settings),
          on_log(std::move(on_log)),
          options(std::move(options)) {}

    CodexService& service;
    AppSettings& settings;
    LogCallback on_log;
    const Options options;

    // The stop signal and the current session.
    mutable std::mutex stop_mutex;
    std::condition_variable stop_changed;
    // Starts true, so is_stopped and wait_stop report stopped until start() clears it.
    bool stopped = true;
    std::uint64_t generation = 0;
    std::string token;
    // Set under workers_mutex in close(), so spawn, which reads it under the same lock, cannot add
    // a thread after close takes the list.
    std::atomic<bool> closed{false};

    std::thread poll_thread;
    // start() sets this true under stop_mutex, and poll_loop clears it as its last step.
    std::atomic<bool> poll_alive{false};

    // Heartbeat, delivery and catalog threads; each sets its flag as its last step.
    struct Worker {
        std::thread thread;
        // Shared, so the thread can still set the flag after its Worker entry has been moved into
        // the list.
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex workers_mutex;
    std::list<Worker> workers;

    // The result mutex: guards the active set, the job-to-task map and the deliveries.
    mutable std::mutex result_mutex;
    std::set<std::string> active;
    // Maps a job id to its task id, so a heartbeat can stop the task when the service ends the
    // job.
    std::map<std::string, std::string> job_tasks;
    // Jobs with a delivery in flight. A second complete() for one of them is dropped.
    std::set<std::string> delivering;
    // Jobs whose delivery ended while the poll thread's request for a job was under way: an
    // offer of one of them in that answer was made before the service had the result.
    std::set<std::string> ended_during_poll;

    // nullopt is "never": the next idle poll syncs at once.
    std::mutex catalog_mutex;
    std::optional<std::chrono::steady_clock::time_point> last_sync;
    // Keeps catalog syncs from overlapping.
    bool sync_running = false;

    void log(const char* level, const std::string& message) const {
        if (on_log)
            on_log(level, message, CHANNEL);
    }

    // True when stopped or when a newer start() has moved the generation on.
    bool is_stopped(std::uint64_t session_generation) const {
        std::lock_guard lock(stop_mutex);
        return stopped || generation != session_generation;
    }

    // Waits `pause` on the stop signal; true when the session was stopped meanwhile.
    bool wait_stop(std::chrono::milliseconds pause, std::uint64_t session_generation) {
        std::unique_lock lock(stop_mutex);
        // The predicate form returns the predicate's value. It returns true at once if already
        // stopped, and false after `pause` otherwise.
        return stop_changed.wait_for(lock, pause,
                                     [&] { return stopped || generation != session_generation; });
    }

    // Runs `work` on a thread of its own; false (and nothing runs) once the connector closes.
    bool spawn(std::string name, std::function<void()> work) {
        std::lock_guard lock(workers_mutex);
        if (closed)
            return false;
        // Each spawn joins and drops finished workers. Their flag was set as the last step, so
        // join returns almost at once.
        for (auto it = workers.begin(); it != workers.end();) {
            if (*it->done) {
                it->thread.join();
                it = workers.erase(it);
            } else {
                ++it;
            }
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        // work must catch its own exceptions, because one escaping a std::thread calls
        // std::terminate.
        std::thread thread([name = std::move(name), work = std::move(work), done] {
            platform::set_current_thread_name(name.c_str());
            work();
            *done = true;
        });
        workers.push_back({std::move(thread), std::move(done)});
        return true;
    }

    nlohmann::json call(const Session& session, const char* method, const std::string& path,
                        const std::optional<nlohmann::ordered_json>& payload = std::nullopt) {
        CloudRequest request;
        request.method = method;
        request.url = session.base + path;
        request.device_token = session.token;
        // A body is sent only for a non-empty object. A missing, empty or non-object payload sends
        // none.
        if (payload && payload->is_object() && !payload->empty())
            request.body = cloud_json_body(*payload);
        request.timeout = options.request_timeout;
        const std::uint64_t session_generation = session.generation;
        // Ties the request to this session, so a stop or a newer start cancels requests already
        // under way.
        request.cancelled = [this, session_generation] { return is_stopped(session_generation); };
        return cloud_json_request(request);
    }

    bool is_active(const std::string& job_id) const {
        std::lock_guard lock(result_mutex);
        return active.count(job_id) > 0;
    }

    void poll_loop(Session session) {
        platform::set_current_thread_name("cloud-connector");
        // The wait comes first, so the first poll happens one interval after start. A stop ends
        // the loop without another poll.
        while (!wait_stop(options.poll_interval, session.generation)) {
            try {
                poll_once(session);
            } catch (const std::exception& error) {
                if (!is_stopped(session.generation))
                    log("WARN", std::string("云端连接暂不可用：") + error.what());
            }
        }
        poll_alive = false;
    }

    void poll_once(const Session& session) {
        {
            // What ended before this request is known to the service when it answers.
            std::lock_guard lock(result_mutex);
            // Cleared just before the request, so the set then collects only deliveries that end
            // while this request is out.
            ended_during_poll.clear();
        }
        const std::optional<CloudJob> job =
            read_cloud_job(call(session, "GET", "/api/desktop/jobs/next"));
        bool taken = false;
        if (job) {
            std::lock_guard lock(result_mutex);
            // Each offer is refused in two cases. A job already active is a duplicate of one being
            // handled. A job that ended during this request was offered from state older than its
            // result.
            taken = !ended_during_poll.count(job->id) && active.insert(job->id).second;
        }
        // A poll that takes no job is idle, which is when a catalog sync may start.
        if (!taken) {
            schedule_catalog_sync(session);
            return;
        }
        bool submitted = false;
        try {
            handle_job(session, *job, submitted);
        } catch (const std::exception& error) {
            // Once submitted, the task's result callback answers the job. Completing here as well
            // would send a second result.
            if (submitted)
                throw;
            // A job that fails where no step answers for it is still answered, so the
            // service's next offer of it is not ignored until the program restarts.
            complete(session, job->id, "failed", error.what(), 0);
            throw;
        }
    }

    void handle_job(const Session& session, const CloudJob& job, bool& submitted) {
        // This throw is caught in poll_once, which reports the job failed.
        if (!job.prompt)
            throw std::invalid_argument(std::string(CLOUD_JOB_WITHOUT_PROMPT));
        const SafetyDecision wording = inspect_remote_prompt(*job.prompt);
        // Refusals below are answered as failed and return without throwing, so poll_loop logs
        // nothing for them.
        if (!wording.allowed) {
            complete(session, job.id, "failed", wording.reason, 0);
            return;
        }
        std::string folder;
        if (job.create_project) {
            try {
                folder = _create_project_workspace(settings, job.project_name);
            } catch (const std::exception& error) {
                complete(session, job.id, "failed", error.what(), 0);
                return;
            }
        }
        std::string runtime_setting;
        std::vector<std::string> allowed;
        std::optional<StringMap> aliases;
        {
            auto lock = settings.lock();
            if (!job.create_project)
                folder = job.workspace.empty() ? settings.workspace : job.workspace;
            runtime_setting = settings.codex_runtime;
            allowed = settings.allowed_workspaces;
            aliases.emplace(settings.workspace_aliases);
        }
        const std::string runtime =
            normalize_runtime(!job.runtime.empty() ? job.runtime : runtime_setting);
        if (!job.conversation_id.empty()) {
            for (const ConversationRecord& record :
                 load_codex_catalog(DEFAULT_CATALOG_LIMIT, aliases, runtime)) {
                if (record.thread_id == job.conversation_id) {
                    // A conversation is continued in its own existing folder even when that
                    // folder is not on the allow-list.
                    if (record.workspace_exists && record.workspace == folder)
                        allowed.push_back(folder);
                    break;
                }
            }
        }
        const SafetyDecision place = validate_workspace(folder, allowed);
        if (!place.allowed) {
            complete(session, job.id, "failed", place.reason, 0);
            log("WARN", "云端任务已拦截：" + place.reason);
            return;
        }
        // The folder that was checked is the one the task runs in.
        const std::string run_folder = normalize_workspace(folder).value_or(folder);
        // The callback holds a weak pointer, so a result after the connector is gone is dropped.
        // The session is copied so the result goes to the session that took the job.
        std::weak_ptr<Core> weak = weak_from_this();
        const std::string job_id = job.id;
        ResultCallback on_result = [weak, session, job_id](const Task& task) {
            if (auto core = weak.lock()) {
                // Any status other than STATUS_DONE is reported as "failed".
                const bool done = task.status == STATUS_DONE;
                core->complete(session, job_id, done ? "completed" : "failed", task.output,
                               task.total_tokens);
            }
        };
        std::optional<std::string> conversation;
        if (!job.conversation_id.empty())
            conversation = job.conversation_id;
        const Task task = service.submit("cloud", *job.prompt, run_folder, {}, std::move(on_result),
                                         conversation, runtime);
        submitted = true;
        {
            // A quick task may have been delivered already; its job is gone then.
            std::lock_guard lock(result_mutex);
            // If the result was already delivered, finish_delivery has dropped the job, and no
            // task id is recorded.
            if (active.count(job.id))
                job_tasks[job.id] = task.id;
        }
        // If the connector is closing, spawn refuses and the job runs without a heartbeat.
        spawn("cloud-job-heartbeat-" + job.id,
              [this, session, job_id] { heartbeat_loop(session, job_id); });
        log("INFO", "收到云端任务：" + job.id);
    }

    void heartbeat_loop(const Session& session, const std::string& job_id) {
        const std::string path = "/api/desktop/jobs/" + encode_path_segment(job_id) + "/heartbeat";
        // The loop runs while the job is active and waits one interval before each call. A failed
        // call is retried on the next interval.
        while (is_active(job_id)) {
            if (wait_stop(options.heartbeat_interval, session.generation))
                return;
            nlohmann::json answer;
            try {
                answer = call(session, "POST", path);
            } catch (const std::exception& error) {
                if (is_stopped(session.generation))
                    return;
                log("WARN", std::string("任务状态续期失败，稍后自动重试：") + error.what());
                continue;
            }
            // Any answer that is not an object with status "running" means the service no longer
            // runs the job.
            if (answer.is_object() && text_member(answer, "status") == "running")
                continue;
            std::optional<std::string> task_id;
            bool still_active = false;
            {
                std::lock_guard lock(result_mutex);
                still_active = active.count(job_id) > 0;
                if (const auto it = job_tasks.find(job_id); it != job_tasks.end())
                    task_id = it->second;
            }
            if (still_active) {
                // The task id may be missing if it was not yet recorded. The stopped task's result
                // callback then completes the job.
                if (task_id)
                    service.stop_task(*task_id);
                log("INFO", "云端任务已被用户停止");
            }
            return;
        }
    }

    void complete(const Session& session, const std::string& job_id, const std::string& status,
                  const std::string& output, long long total_tokens) {
        std::string_view text = output;
        // REPLY_PREFIX is stripped once at most, and negative token counts become 0.
        if (text.substr(0, REPLY_PREFIX.size()) == REPLY_PREFIX)
            text.remove_prefix(REPLY_PREFIX.size());
        nlohmann::ordered_json body;
        body["status"] = status;
        body["output"] = friendly_result(text, status == "failed");
        body["usage_tokens"] = std::max(0LL, total_tokens);
        {
            std::lock_guard lock(result_mutex);
            // The body is built first, but only the first complete() for a job sends it.
            if (!delivering.insert(job_id).second)
                return;
        }
        // If the connector has closed, nothing is sent, and the job is released at once so it does
        // not stay active.
        if (!spawn("cloud-result-" + job_id,
                   [this, session, job_id, body] { deliver(session, job_id, body); }))
            finish_delivery(job_id);
    }

    void deliver(const Session& session, const std::string& job_id,
                 const nlohmann::ordered_json& body) {
        const std::string path = "/api/desktop/jobs/" + encode_path_segment(job_id) + "/result";
        std::chrono::milliseconds pause = options.result_retry_initial;
        // A success or a 404 or 409 ends the loop. Other failures retry with a doubling pause
        // capped at result_retry_max, so p becomes 2p, then 4p, and so on.
        while (!is_stopped(session.generation)) {
            try {
                call(session, "POST", path, body);
                std::lock_guard lock(catalog_mutex);
                // A success clears last_sync, so the next idle poll syncs the catalog at once.
                last_sync.reset();
                break;
            } catch (const CloudHttpError& error) {
                if (error.status() == 404 || error.status() == 409)
                    break;
                log("WARN", "任务结果暂时无法回传，网络恢复后会自动继续。");
            } catch (const std::exception&) {
                if (is_stopped(session.generation))
                    break;
                log("WARN", "任务结果暂时无法回传，网络恢复后会自动继续。");
            }
            if (options.on_result_retry_pause)
                options.on_result_retry_pause(pause);
            if (wait_stop(pause, session.generation))
                break;
            pause = std::min(pause * 2, options.result_retry_max);
        }
        // Runs on every exit, stop included, so the job never stays active or marked as
        // delivering.
        finish_delivery(job_id);
    }

    void finish_delivery(const std::string& job_id) {
        std::lock_guard lock(result_mutex);
        delivering.erase(job_id);
        job_tasks.erase(job_id);
        active.erase(job_id);
        // Recorded so that the poll request in flight ignores a stale offer of this job.
        ended_during_poll.insert(job_id);
    }

    void schedule_catalog_sync(const Session& session) {
        std::lock_guard lock(catalog_mutex);
        const auto now = std::chrono::steady_clock::now();
        // Skipped while a sync runs, or within catalog_spacing of the last one. Setting last_sync
        // now keeps rapid idle polls from scheduling again.
        if (sync_running || (last_sync && now - *last_sync < options.catalog_spacing))
            return;
        last_sync = now;
        sync_running = true;
        const bool started = spawn("cloud-catalog-sync", [this, session] {
            try {
                sync_catalog(session);
            } catch (const std::exception& error) {
                if (!is_stopped(session.generation))
                    log("WARN", std::string("项目与对话同步暂不可用：") + error.what());
            }
            std::lock_guard done_lock(catalog_mutex);
            last_sync = std::chrono::steady_clock::now();
            sync_running = false;
        });
        // If the connector has closed, the worker never runs, so the flag it would reset is reset
        // here.
        if (!started)
            sync_running = false;
    }

    void sync_catalog(const Session& session) {
        // Codex is always synced. Codex Plus is synced only when the runtime manager reports it
        // available.
        std::vector<std::string> runtimes{RUNTIME_CODEX};
        if (service.runtime_manager().status(RUNTIME_CODEX_PLUS).available)
            runtimes.push_back(RUNTIME_CODEX_PLUS);
        std::optional<StringMap> aliases;
        {
            auto lock = settings.lock();
            aliases.emplace(settings.workspace_aliases);
        }
        for (const std::string& runtime : runtimes) {
            const std::vector<ConversationRecord> conversations =
                load_codex_catalog(DEFAULT_CATALOG_LIMIT, aliases, runtime);
            nlohmann::ordered_json body;
            body["runtime"] = runtime;
            body["conversations"] = nlohmann::ordered_json::array();
            for (const ConversationRecord& record : conversations)
                body["conversations"].push_back(record.as_dict());
            // The answer may list thread ids in message_sync_needed. Non-string ids and ids not in
            // this catalog are skipped, and any failed call ends the whole sync.
            const nlohmann::json answer = call(session, "POST", "/api/desktop/catalog", body);
            const auto needed =
                answer.is_object() ? answer.find("message_sync_needed") : answer.end();
            if (needed == answer.end() || !needed->is_array())
                continue;
            for (const nlohmann::json& thread : *needed) {
                if (!thread.is_string())
                    continue;
                const std::string& thread_id = thread.get_ref<const std::string&>();
                const auto record = std::find_if(
                    conversations.begin(), conversations.end(),
                    [&](const ConversationRecord& r) { return r.thread_id == thread_id; });
                if (record == conversations.end())
                    continue;
                nlohmann::ordered_json upload;
                upload["source_updated_at"] = record->updated_at;
                upload["format_version"] = HISTORY_FORMAT_VERSION;
                upload["messages"] = nlohmann::ordered_json::array();
                for (const MessageRecord& message : load_conversation_messages(thread_id, runtime))
                    upload["messages"].push_back(message.as_dict());
                call(session, "POST",
                     "/api/desktop/conversations/" + encode_path_segment(thread_id) +
                         "/messages?runtime=" + runtime,
                     upload);
            }
        }
        std::lock_guard lock(catalog_mutex);
        last_sync = std::chrono::steady_clock::now();
    }

    // The order matters. First the stop flag is set and waiters are woken. Then spawning is closed
    // and the poll thread joined. Only then is the worker list taken. A second close finds nothing
    // to join.
    void close() {
        {
            std::lock_guard lock(stop_mutex);
            stopped = true;
        }
        stop_changed.notify_all();
        {
            std::lock_guard lock(workers_mutex);
            closed = true;
        }
        if (poll_thread.joinable())
            poll_thread.join();
        // No thread is added once closed. Joined outside the lock: a heartbeat that stops a
        // queued task may be answering its result callback, which asks for the lock.
        std::list<Worker> taken;
        {
            std::lock_guard lock(workers_mutex);
            taken.swap(workers);
        }
        for (Worker& worker : taken)
            worker.thread.join();
    }
};

CloudConnector::CloudConnector(CodexService& service, AppSettings& settings, LogCallback on_log,
                               Options options)
    : core_(std::make_shared<Core>(service, settings, std::move(on_log), std::move(options))) {}

// Joins every connector thread before Core can go. Result callbacks that come later find only the
// weak pointer expired.
CloudConnector::~CloudConnector() {
    core_->close();
}

void CloudConnector::shutdown() {
    core_->close();
}

// Returns without change while a session runs, before the URL and token are checked. A blank URL
// or empty token throws CLOUD_NOT_CONFIGURED.
void CloudConnector::start(const std::string& device_token) {
    Core& core = *core_;
    std::string cloud_url;
    {
        auto lock = core.settings.lock();
        cloud_url = core.settings.cloud_url;
    }
    std::thread stopping;
    {
        std::lock_guard lock(core.stop_mutex);
        if (core.poll_alive && !core.stopped)
            return;
        if (text::trim(cloud_url).empty() || device_token.empty())
            throw std::invalid_argument(std::string(CLOUD_NOT_CONFIGURED));
        // A stop may still be winding down: its requests are cancelled, so it ends promptly.
        // Waiting for it here keeps a quick stop-then-start from doing nothing.
        stopping = std::move(core.poll_thread);
    }
    // Joined outside stop_mutex, because the old loop takes that lock while it winds down.
    if (stopping.joinable())
        stopping.join();
    {
        std::lock_guard lock(core.stop_mutex);
        if (core.poll_alive)
            return;  // another start won the race
        // The generation goes up by one, so anything from the previous session sees itself
        // stopped.
        Core::Session session{core.generation + 1, cloud_base_url(cloud_url), device_token};
        core.generation = session.generation;
        core.token = device_token;
        core.stopped = false;
        core.poll_alive = true;
        // The thread holds a plain reference. close() joins it before Core is destroyed.
        core.poll_thread = std::thread([&core, session] { core.poll_loop(session); });
    }
    core.log("INFO", "云端连接器已启动");
}

// Signals only and does not wait. running() stays true until the poll loop notices and ends.
void CloudConnector::stop() {
    {
        std::lock_guard lock(core_->stop_mutex);
        core_->stopped = true;
    }
    core_->stop_changed.notify_all();
    core_->log("INFO", "云端连接器已停止");
}

bool CloudConnector::running() const {
    return core_->poll_alive;
}

std::size_t CloudConnector::active_jobs() const {
    std::lock_guard lock(core_->result_mutex);
    return core_->active.size();
}

// Uses the current settings URL with the token of the last start(), which is empty before any
// start. Only close() cancels this request; stop() does not.
nlohmann::json CloudConnector::client_config() {
    std::string cloud_url;
    {
        auto lock = core_->settings.lock();
        cloud_url = core_->settings.cloud_url;
    }
    CloudRequest request;
    request.url = cloud_base_url(cloud_url);
    {
        std::lock_guard lock(core_->stop_mutex);
        request.device_token = core_->token;
    }
    const std::string base = request.url;
    request.url += "/api/client/config";
    request.timeout = core_->options.request_timeout;
    request.cancelled = [core = core_] { return core->closed.load(); };
    return resolve_client_config(cloud_json_request(request), base);
}

std::string create_binding_code(const std::string& cloud_url, const std::string& device_token,
                                std::chrono::milliseconds timeout) {
    CloudRequest request;
    request.method = "POST";
    request.url = cloud_base_url(cloud_url) + "/api/desktop/binding-code";
    request.device_token = device_token;
    request.body = "{}";
    request.timeout = timeout;
    const CloudReply reply = send_cloud_request(request);
    // Parsed without exceptions. Bad JSON gives a discarded value, which is not an object, so the
    // fallback message is used.
    const nlohmann::json answer = nlohmann::json::parse(reply.body, nullptr, false);
    if (reply.status < 200 || reply.status > 299) {
        const std::string detail = answer.is_object() ? text_member(answer, "detail") : "";
        // A non-2xx reply throws with the service's "detail" text if it has one, or with
        // BINDING_CODE_UNAVAILABLE.
        throw std::runtime_error(detail.empty() ? std::string(BINDING_CODE_UNAVAILABLE) : detail);
    }
    const std::string code = answer.is_object() ? text_member(answer, "binding_code") : "";
    if (code.empty())
        throw std::runtime_error(std::string(BINDING_CODE_UNAVAILABLE));
    return code;
}

}  // namespace qm
