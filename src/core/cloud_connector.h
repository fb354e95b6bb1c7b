#pragma once

// The link to the cloud job service: the desktop polls it for jobs from the user's phone
// console, runs them through the task service, keeps them alive with heartbeats and delivers
// each result until the service has it; while idle it uploads the conversation catalog.
// Making a project folder is shared with the window's new-project dialog.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/codex_service.h"
#include "core/settings.h"

namespace qm {

// Device names Windows reserves; refused as project names on every system, since projects
// move between systems.
inline constexpr std::array<std::string_view, 22> WINDOWS_RESERVED_PROJECT_NAMES{
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9",
};

// Folders named like this (compared in lower case) hold projects: new ones go inside them.
inline constexpr std::array<std::string_view, 4> PROJECT_CONTAINER_NAMES{"projects", "documents",
                                                                         "wordspace", "workspace"};

inline constexpr std::string_view PROJECT_NAME_REFUSED =
    "项目名称里不能有特殊符号，也不能使用 Windows 系统保留名称";
inline constexpr std::string_view PROJECT_LOCATION_UNAVAILABLE =
    "电脑端当前项目位置不可用，请先重新选择项目";
inline constexpr std::string_view PROJECT_NAME_UNSAFE = "项目名称不安全，请换一个名称";
inline constexpr std::string_view PROJECT_EXISTS = "已经有同名项目，请换一个名称";

// Makes a new, empty project folder beside the `workspace` setting (inside it when that is a
// container of projects), adds it to `allowed_workspaces` and saves the settings; returns its
// path. A refused name throws std::invalid_argument and an unusable `workspace` setting
// std::runtime_error, with the sentences above, and nothing changes; a folder that cannot be
// made, or a failed save after it was made, throws std::runtime_error with the system's text.
std::string _create_project_workspace(AppSettings& settings,
                                      std::optional<std::string_view> project_name);

inline constexpr int JOB_HEARTBEAT_SECONDS = 30;
inline constexpr int RESULT_RETRY_INITIAL_SECONDS = 1;
inline constexpr int RESULT_RETRY_MAX_SECONDS = 60;

inline constexpr std::string_view CLOUD_NOT_CONFIGURED = "请先填写云端地址和设备令牌";
inline constexpr std::string_view BINDING_CODE_UNAVAILABLE = "暂时无法生成绑定码";
inline constexpr std::string_view CLOUD_JOB_WITHOUT_PROMPT = "云端任务没有任务内容";
inline constexpr std::string_view CLOUD_JOB_WITHOUT_ID = "云端任务缺少编号";

// Pauses and time-outs; the defaults are the service's agreed values, tests shorten them.
struct CloudConnectorOptions {
    std::chrono::milliseconds poll_interval{3000};
    std::chrono::milliseconds heartbeat_interval{std::chrono::seconds(JOB_HEARTBEAT_SECONDS)};
    std::chrono::milliseconds result_retry_initial{
        std::chrono::seconds(RESULT_RETRY_INITIAL_SECONDS)};
    std::chrono::milliseconds result_retry_max{std::chrono::seconds(RESULT_RETRY_MAX_SECONDS)};
    std::chrono::milliseconds catalog_spacing{30000};
    std::chrono::milliseconds request_timeout{30000};
    // Told each pause before a failed result is sent again (tests read the back-off here).
    std::function<void(std::chrono::milliseconds)> on_result_retry_pause;
};

// A job as the service sends it, read into what the connector uses.
struct CloudJob {
    std::string id;
    std::optional<std::string> prompt;  // nullopt when absent or not text
    bool create_project = false;
    std::string project_name;
    std::string workspace;
    std::string runtime;
    std::string conversation_id;
};

// nullopt when the answer holds no job (absent, null, or an empty object or text). A job that
// is no object, or has no usable `id` (text or whole number), throws std::invalid_argument.
std::optional<CloudJob> read_cloud_job(const nlohmann::json& next_job_answer);

// The client configuration answer with a `download_url` that begins with "/" made absolute
// on `base_url`. An answer that is no object throws std::runtime_error.
nlohmann::json resolve_client_config(nlohmann::json answer, std::string_view base_url);

class CloudConnector {
  public:
    using Options = CloudConnectorOptions;

    // Opens nothing. `service` and `settings` outlive the connector.
    CloudConnector(CodexService& service, AppSettings& settings, LogCallback on_log,
                   Options options = {});
    ~CloudConnector();
    CloudConnector(const CloudConnector&) = delete;
    CloudConnector& operator=(const CloudConnector&) = delete;

    // Starts polling with this device token. Does nothing while an earlier start is running
    // and not stopped; after a stop it waits for that poll thread to end (about a second).
    // std::invalid_argument with CLOUD_NOT_CONFIGURED when the `cloud_url` setting or the token is
    // empty, with CLOUD_URL_INVALID when the address is no http(s) address with a host.
    void start(const std::string& device_token);
    // Sets the stop signal; waits for nothing, every loop ends at its next pause.
    void stop();
    bool running() const;
    // Stops for good: cuts every request short and joins every thread of the connector
    // (bounded by libcurl's progress calls, about a second). Called by the destructor too.
    void shutdown();

    // GET /api/client/config with the token held (empty before a start); failures throw.
    nlohmann::json client_config();

    // Jobs taken and not yet through their result delivery.
    std::size_t active_jobs() const;

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

// POST /api/desktop/binding-code with "{}" and a 15 s time-out; the answer's `binding_code`.
// std::runtime_error with the service's `detail`, BINDING_CODE_UNAVAILABLE, or the network's
// own text.
std::string create_binding_code(const std::string& cloud_url, const std::string& device_token,
                                std::chrono::milliseconds timeout = std::chrono::seconds(15));

}  // namespace qm
