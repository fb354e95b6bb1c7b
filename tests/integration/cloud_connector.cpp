// The cloud connector against the fake cloud service, with the real task service running a
// stand-in Codex.
#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <thread>

#include "core/cloud_connector.h"
#include "core/cloud_http.h"
#include "core/codex_catalog.h"
#include "core/codex_history.h"
#include "core/security.h"
#include "core/user_presenter.h"
#include "fakes/cloud/fake_cloud.h"
#include "platform/utf8_path.h"
#include "support/codex_state.h"
#include "support/gate.h"
#include "support/task_watcher.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test::CloudFault;
using test::CloudRoute;

// Device token passed to every start() that doesn't choose its own; the tests expect each request
// the connector sends to carry exactly this value as its device token.
constexpr const char* TOKEN = "device-token-7f3a";

// Short timings so the tests finish quickly. Polls come every 20ms and result retries start at
// 10ms with an 80ms cap. The heartbeat interval of one hour keeps heartbeats out of any test that
// doesn't set its own. The 5s request timeout is far above the fake cloud's normal answer time.
CloudConnectorOptions fast_options() {
    CloudConnectorOptions options;
    options.poll_interval = 20ms;
    options.heartbeat_interval = 1h;
    options.result_retry_initial = 10ms;
    options.result_retry_max = 80ms;
    options.request_timeout = 5s;
    return options;
}

// Brings a path into the normalized UTF-8 form the connector stores, so the tests compare
// workspaces, allowed folders and catalog cwd values in the same spelling on both sides.
std::string folder_text(const fs::path& path) {
    return normalize_workspace(platform::path_to_utf8(path)).value();
}

// Each test gets its own temporary folder, a PATH that holds only that folder's bin, its own
// CODEX_HOME and a fresh fake cloud. Members are destroyed in reverse order, so connector goes
// before service and settings. The connector holds both of those by reference, so that order
// matters.
class CloudConnectorTest : public testing::Test {
  protected:
    void SetUp() override {
        // bin must exist before the symlink below is made, and project before folder_text
        // normalizes it.
        fs::create_directories(bin);
        fs::create_directories(project);
        fs::create_directories(dir / "codex-home");
        // "codex" in bin resolves to the fake program, and PATH holds only bin, so the service
        // can't start any other codex binary.
        fs::create_symlink(test::fake_program_dir("fake_codex") / "fake_codex", bin / "codex");
        SettingsValues values = default_settings_values();
        values.workspace = folder_text(project);
        // Only project is allowed at first. The tests that run elsewhere depend on the connector
        // widening or applying this list itself.
        values.allowed_workspaces = {folder_text(project)};
        // The trailing slash checks that paths are joined without doubling it. Request targets are
        // still expected to start with a single "/api/desktop/".
        values.cloud_url = cloud.base_url() + "/";
        settings = std::make_unique<AppSettings>(values, dir / "config.json");
    }

    // Builds the task service and the connector, then starts polling at once. Tests must therefore
    // queue their jobs on the fake cloud before calling this. The service is created first because
    // the connector keeps a reference to it.
    CloudConnector& connect(CloudConnectorOptions options = fast_options(),
                            CodexServiceOptions service_options = {}) {
        // Unless the caller passes a runtime manager, one is built with an empty CodexPlus
        // candidate list, so only the runtimes a test sets up explicitly can turn up.
        if (!service_options.runtime_manager) {
            RuntimeManagerOptions runtime_options;
            runtime_options.codex_plus_candidates = std::vector<fs::path>{};
            service_options.runtime_manager =
                std::make_shared<CodexRuntimeManager>(runtime_options);
        }
        service =
            std::make_unique<CodexService>("workspace-write", watcher.callback(),
                                           watcher.log_callback(), std::move(service_options));
        connector = std::make_unique<CloudConnector>(*service, *settings, watcher.log_callback(),
                                                     std::move(options));
        connector->start(TOKEN);
        return *connector;
    }

    // The job's accepted result, once its delivery has ended.
    json result_of(const std::string& job_id) {
        // All results arriving is not enough, because a job stays active until its delivery loop
        // has ended. Waiting for zero active jobs as well makes the result final.
        EXPECT_TRUE(cloud.wait_all_results()) << "no result for " << job_id;
        EXPECT_TRUE(test::poll_until([&] { return connector->active_jobs() == 0; }, 10s));
        const auto results = cloud.results();
        const auto found = results.find(job_id);
        // A missing job or an empty result list yields a null JSON, so the caller's comparison
        // fails with a readable value instead of crashing.
        if (found == results.end() || found->second.empty())
            return nullptr;
        // More than one accepted result for a job would mean a duplicate run or delivery.
        EXPECT_EQ(found->second.size(), 1u);
        return found->second.front();
    }

    // Proof that the poll loop went on: `count` more job requests arrived.
    void wait_more_polls(std::size_t count = 3) {
        // The count is taken before waiting, so only requests that arrive after this call count. A
        // failed ASSERT here returns from this helper only, not from the calling test.
        const std::size_t seen = cloud.requests(CloudRoute::NextJob).size();
        ASSERT_TRUE(cloud.wait_requests(CloudRoute::NextJob, seen + count));
    }

    // Counts whole-line matches only. A log line with extra text after the expected sentence is
    // not counted.
    std::size_t logged_count(const std::string& line) {
        const auto logs = watcher.logs();
        return static_cast<std::size_t>(std::count(logs.begin(), logs.end(), line));
    }

    // Declared first so bin, project and both environment values below can be built from it.
    test::TempDir dir;
    fs::path bin = dir / "bin";
    fs::path project = dir / "project";
    // Replaces PATH for the whole test and restores it when the fixture is destroyed.
    test::ScopedEnv path_env{"PATH", bin.string()};
    // Each test reads its own Codex state.
    test::ScopedEnv codex_home_env{"CODEX_HOME", (dir / "codex-home").string()};
    // Collects task callbacks and log lines from both the service and the connector. logs()
    // returns them in arrival order.
    test::TaskWatcher watcher;
    // Built after the environment is set. The fixture's own tests point settings at it in SetUp.
    test::FakeCloud cloud;
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<CodexService> service;
    std::unique_ptr<CloudConnector> connector;
};

// Three server errors make four result requests: three failures and one accepted. The fake cloud
// keeps offering the job while those retries go on.
TEST_F(CloudConnectorTest, AJobRunsAndItsResultArrivesOnceWhileOfferedAgainDuringDelivery) {
    cloud.add_job({{"id", "job-1"}, {"prompt", "整理一下说明文档"}});
    // Slow delivery: the service offers the job again and again meanwhile.
    CloudConnectorOptions options = fast_options();
    // A longer first pause keeps the delivery open long enough for polls to arrive between the
    // first and the last result request.
    options.result_retry_initial = 100ms;
    cloud.fail_next(CloudRoute::Result, CloudFault::ServerError, 3);
    connect(options);

    const json result = result_of("job-1");
    const auto tasks = service->list_tasks();
    // Repeat offers of a job that is still being delivered must not start a second task.
    ASSERT_EQ(tasks.size(), 1u) << "the job ran exactly once";
    const Task& task = tasks.front();
    EXPECT_EQ(task.channel, "cloud");
    EXPECT_EQ(task.status, STATUS_DONE);
    EXPECT_EQ(task.workspace, folder_text(project));
    EXPECT_EQ(task.total_tokens, 5);
    // Failed deliveries must not change the payload. The last attempt carries the status, the
    // friendly output and the token count of the finished task.
    EXPECT_EQ(result, json({{"status", "completed"},
                            {"output", friendly_result(task.output, false)},
                            {"usage_tokens", 5}}));
    // Compared as raw text, so both the key order (status, output, usage_tokens) and the compact
    // serialization are part of the contract.
    EXPECT_EQ(cloud.requests(CloudRoute::Result).back().body,
              R"({"status":"completed","output":")" + friendly_result(task.output, false) +
                  R"(","usage_tokens":5})");
    const auto results = cloud.requests(CloudRoute::Result);
    ASSERT_EQ(results.size(), 4u);
    const auto polls = cloud.requests(CloudRoute::NextJob);
    // Polls timed strictly between the first and the last result request show that retrying a
    // delivery doesn't block the poll loop.
    const auto offers_during_delivery =
        std::count_if(polls.begin(), polls.end(), [&](const test::CloudRecord& r) {
            return r.at > results.front().at && r.at < results.back().at;
        });
    EXPECT_GT(offers_during_delivery, 0);
    // One warning per failed attempt. The job itself is logged only once, although it was offered
    // several times.
    EXPECT_EQ(logged_count("WARN 任务结果暂时无法回传，网络恢复后会自动继续。"), 3u);
    EXPECT_EQ(logged_count("INFO 收到云端任务：job-1"), 1u);
    EXPECT_EQ(logged_count("INFO 云端连接器已启动"), 1u);
    // Every route is checked, including the polls, which carry the JSON content type even though
    // their body is empty.
    for (const auto& record : cloud.requests()) {
        EXPECT_EQ(record.device_token, TOKEN);
        EXPECT_EQ(record.content_type, "application/json");
    }
    // The job id is placed into the path of its own result route.
    EXPECT_EQ(results.front().target, "/api/desktop/jobs/job-1/result");
    EXPECT_TRUE(cloud.requests(CloudRoute::NextJob).front().body.empty());
}

// An offer the service sent before the result arrived can reach the desktop after the
// delivery has ended and the job has left the active set; it must not run the job again.
TEST_F(CloudConnectorTest, AnOfferThatWasOnItsWayWhileTheResultWentOutDoesNotRunTheJobAgain) {
    // Covers the gap after delivery. The job has already left the active set, so only some other
    // record of finished jobs can stop the late offer.
    cloud.add_job({{"id", "job-late"}, {"prompt", "整理一下说明文档"}});
    // The repeat offer is decided before the result arrives and answered after its delivery.
    cloud.delay_repeat_offers(
        [this] { return !cloud.results().empty() && connector->active_jobs() == 0; });
    // One failure opens a retry pause, and the hook below uses that pause.
    cloud.fail_next(CloudRoute::Result, CloudFault::ServerError, 1);
    CloudConnectorOptions options = fast_options();
    // Runs during the retry pause. It waits for a second poll, so the repeat offer has been
    // requested before the accepted result goes out.
    options.on_result_retry_pause = [this](std::chrono::milliseconds) {
        EXPECT_TRUE(cloud.wait_requests(CloudRoute::NextJob, 2));
    };
    connect(options);
    result_of("job-late");
    // A poll after the accepted result proves that the held answer has been read.
    const auto accepted = cloud.requests(CloudRoute::Result).back().at;
    ASSERT_TRUE(test::poll_until(
        [&] {
            const auto polls = cloud.requests(CloudRoute::NextJob);
            return std::any_of(polls.begin(), polls.end(),
                               [&](const test::CloudRecord& r) { return r.at > accepted; });
        },
        10s));
    // Stops holding repeat offers, so teardown doesn't wait on the predicate.
    cloud.delay_repeat_offers(nullptr);
    EXPECT_EQ(service->list_tasks().size(), 1u) << "the job ran exactly once";
    // Two result requests: the failed one and the accepted one. No second delivery came from the
    // late offer.
    EXPECT_EQ(cloud.requests(CloudRoute::Result).size(), 2u);
    EXPECT_EQ(logged_count("INFO 收到云端任务：job-late"), 1u);
}

// One refused job per case. The job JSON is sent as is, except that the workspace value "OUTSIDE"
// is replaced with a real folder off the allowed list.
struct RefusedJob {
    const char* name;
    json job;
    // The test wraps it with friendly_result(reason, true) to get the expected output.
    std::string reason;    // before friendly_result
    std::string log_line;  // empty: nothing but the start is logged
};

class RefusedJobTest : public CloudConnectorTest, public testing::WithParamInterface<RefusedJob> {};

// The folder is created in every case but used only by the FolderOffTheList case. It exists, so
// that case fails on the allowed list and not on a missing directory.
TEST_P(RefusedJobTest, IsAnsweredFailedWithoutRunning) {
    const RefusedJob& c = GetParam();
    fs::create_directories(dir / "outside");
    json job = c.job;
    if (job.value("workspace", "") == "OUTSIDE")
        job["workspace"] = folder_text(dir / "outside");
    cloud.add_job(job);
    connect();

    // A refused job is still answered, as failed with zero tokens, so the cloud doesn't keep
    // offering it.
    const json result = result_of(job["id"].get<std::string>());
    EXPECT_EQ(result, json({{"status", "failed"},
                            {"output", friendly_result(c.reason, true)},
                            {"usage_tokens", 0}}));
    // No task means the refusal happened before the service was asked to run anything.
    EXPECT_TRUE(service->list_tasks().empty());
    std::vector<std::string> expected_logs{"INFO 云端连接器已启动"};
    if (!c.log_line.empty())
        expected_logs.push_back(c.log_line);
    // Exact comparison. The high-risk and reserved-name refusals must log nothing beyond the start
    // line, and the other cases must log exactly one warning.
    EXPECT_EQ(watcher.logs(), expected_logs);
    // Non-ASCII characters travel as \u escapes.
    const std::string body = cloud.requests(CloudRoute::Result).front().body;
    // Where char is signed, as on common x86 builds, every byte of a UTF-8 multi-byte sequence is
    // negative. The check then passes only for an ASCII body, which shows that the Chinese reason
    // was escaped.
    EXPECT_TRUE(std::all_of(body.begin(), body.end(), [](char ch) { return ch > 0; })) << body;
}

// Each case's name field becomes the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Jobs, RefusedJobTest,
    testing::Values(RefusedJob{"HighRiskWording",
                               {{"id", "j-risk"}, {"prompt", "请帮我强制推送到远端"}},
                               "检测到高风险操作“强制推送”，请在桌面端人工执行",
                               ""},
                    RefusedJob{"ReservedProjectName",
                               {{"id", "j-name"},
                                {"prompt", "新建项目"},
                                {"create_project", true},
                                {"project_name", "con.backup"}},
                               std::string(PROJECT_NAME_REFUSED),
                               ""},
                    RefusedJob{
                        "FolderOffTheList",
                        {{"id", "j-folder"}, {"prompt", "看看代码"}, {"workspace", "OUTSIDE"}},
                        std::string(WORKSPACE_NOT_ALLOWED_REASON),
                        "WARN 云端任务已拦截：项目目录不在安全白名单中"},
                    RefusedJob{"NoPrompt",
                               {{"id", "j-empty"}},
                               std::string(CLOUD_JOB_WITHOUT_PROMPT),
                               "WARN 云端连接暂不可用：云端任务没有任务内容"},
                    RefusedJob{"UnknownRuntime",
                               {{"id", "j-runtime"}, {"prompt", "看看代码"}, {"runtime", "gemini"}},
                               "不支持的 Codex 运行方式",
                               "WARN 云端连接暂不可用：不支持的 Codex 运行方式"}),
    [](const auto& info) { return std::string(info.param.name); });

// A create_project job makes a new folder under the configured workspace, runs its task there and
// adds the folder to the allowed list.
TEST_F(CloudConnectorTest, ANewProjectIsCreatedAllowedAndRunIn) {
    // The existing sibling folder ensures the new project is a fresh directory next to others, not
    // a reuse of one.
    fs::create_directories(dir / "projects" / "current");
    {
        // The settings lock is held only for the write and released before connect, so the
        // connector thread can read the settings without waiting.
        auto lock = settings->lock();
        // The parent of new projects is set to a folder that isn't on the allowed list itself.
        settings->workspace = folder_text(dir / "projects");
    }
    cloud.add_job({{"id", "j-new"},
                   {"prompt", "搭一个网站"},
                   {"create_project", true},
                   {"project_name", "小店网站"}});
    connect();
    const json result = result_of("j-new");
    EXPECT_EQ(result["status"], "completed");
    const std::string made = folder_text(dir / "projects" / "小店网站");
    EXPECT_TRUE(fs::is_directory(platform::utf8_to_path(made)));
    ASSERT_EQ(service->list_tasks().size(), 1u);
    EXPECT_EQ(service->list_tasks().front().workspace, made);
    // The connector thread writes allowed_workspaces, so the lock is taken before reading the
    // list.
    auto lock = settings->lock();
    EXPECT_NE(
        std::find(settings->allowed_workspaces.begin(), settings->allowed_workspaces.end(), made),
        settings->allowed_workspaces.end());
}

// Neither folder is on the allowed list. The job whose workspace matches the cwd recorded for
// thread-1 runs, and the same conversation id with another folder is refused with the allowed-list
// warning.
TEST_F(CloudConnectorTest, AContinuedConversationRunsOnlyInItsOwnFolder) {
    const fs::path own = dir / "old-project";
    const fs::path other = dir / "other-project";
    fs::create_directories(own);
    fs::create_directories(other);
    // The state database lives under the CODEX_HOME that the fixture points at the test folder.
    test::CodexStateDb state(codex_home(RUNTIME_CODEX));
    state.insert({.id = "thread-1", .cwd = folder_text(own), .title = "旧对话", .updated_at = 9});
    cloud.add_job({{"id", "j-own"},
                   {"prompt", "继续"},
                   {"workspace", folder_text(own)},
                   {"conversation_id", "thread-1"}});
    cloud.add_job({{"id", "j-other"},
                   {"prompt", "继续"},
                   {"workspace", folder_text(other)},
                   {"conversation_id", "thread-1"}});
    connect();
    // Two jobs are queued, so all results are awaited directly instead of going through result_of
    // for one id.
    ASSERT_TRUE(cloud.wait_all_results());
    ASSERT_TRUE(test::poll_until([&] { return connector->active_jobs() == 0; }, 10s));
    const auto results = cloud.results();
    EXPECT_EQ(results.at("j-own").front()["status"], "completed");
    EXPECT_EQ(results.at("j-other").front()["status"], "failed");
    const auto tasks = service->list_tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks.front().workspace, folder_text(own));
    EXPECT_EQ(logged_count("WARN 云端任务已拦截：项目目录不在安全白名单中"), 1u);
}

// A task that is still running is stopped when a heartbeat answer carries no status. The job is
// then answered as failed.
TEST_F(CloudConnectorTest, AHeartbeatWithoutStatusStopsTheTask) {
    // The old entry is a symlink to the shared fake program. Writing through it would overwrite
    // that program, so it is removed first.
    fs::remove(bin / "codex");
    // The script reports a thread start and then sleeps, so the task stays running until the
    // connector stops it.
    test::write_text(bin / "codex",
                     "#!/bin/sh\n"
                     "echo '{\"type\":\"thread.started\",\"thread_id\":\"t-long\"}'\n"
                     "exec /bin/sleep 60\n");
    // Execute permission is required for PATH lookup to run the script.
    fs::permissions(bin / "codex", fs::perms::owner_all);
    cloud.add_job({{"id", "j-long"}, {"prompt", "慢慢做"}});
    // The first heartbeat fails with HTTP 500 and must only be logged and retried. The next one
    // gets the empty object set below.
    cloud.fail_next(CloudRoute::Heartbeat, CloudFault::ServerError);
    cloud.set_heartbeat_answer("j-long", json::object());
    CloudConnectorOptions options = fast_options();
    // Heartbeats are needed here, so the one-hour default is replaced.
    options.heartbeat_interval = 50ms;
    connect(options);

    const json result = result_of("j-long");
    EXPECT_EQ(result["status"], "failed");
    ASSERT_EQ(service->list_tasks().size(), 1u);
    EXPECT_EQ(service->list_tasks().front().status, STATUS_STOPPED);
    EXPECT_EQ(logged_count("WARN 任务状态续期失败，稍后自动重试：HTTP 500"), 1u);
    EXPECT_EQ(logged_count("INFO 云端任务已被用户停止"), 1u);
    const auto beats = cloud.requests(CloudRoute::Heartbeat);
    // At least two beats: the failed one and the one answered without a status.
    ASSERT_GE(beats.size(), 2u);
    EXPECT_EQ(beats.front().target, "/api/desktop/jobs/j-long/heartbeat");
    // Heartbeats are posted without a body, unlike polls, which send an empty one.
    EXPECT_FALSE(beats.front().has_body);
}

// A 409 answer to a result counts as final. There is no retry, no retry warning, and the job
// leaves the active set.
TEST_F(CloudConnectorTest, A409EndsTheDeliveryWithoutRetry) {
    cloud.add_job({{"id", "j-409"}, {"prompt", "做点事"}});
    cloud.fail_next(CloudRoute::Result, CloudFault::Conflict);
    connect();
    ASSERT_TRUE(cloud.wait_requests(CloudRoute::Result, 1));
    ASSERT_TRUE(test::poll_until([&] { return connector->active_jobs() == 0; }, 10s));
    // Extra polls give a retry time to show up, so the single result request below is meaningful.
    wait_more_polls();
    EXPECT_EQ(cloud.requests(CloudRoute::Result).size(), 1u);
    EXPECT_EQ(logged_count("WARN 任务结果暂时无法回传，网络恢复后会自动继续。"), 0u);
    EXPECT_EQ(service->list_tasks().size(), 1u);
}

// Four dropped connections then four server errors: eight failures and a ninth, accepted request.
// Both kinds of fault feed one backoff sequence.
TEST_F(CloudConnectorTest, FailedDeliveriesBackOffDoublingUpToTheLongestPause) {
    cloud.add_job({{"id", "j-retry"}, {"prompt", "做点事"}});
    cloud.fail_next(CloudRoute::Result, CloudFault::Drop, 4);
    cloud.fail_next(CloudRoute::Result, CloudFault::ServerError, 4);
    // Records each pause the connector announces before sleeping.
    test::Collector<std::chrono::milliseconds> pauses;
    CloudConnectorOptions options = fast_options();
    // The agreed seconds, read as milliseconds.
    options.result_retry_initial = 1ms;
    options.result_retry_max = 60ms;
    options.on_result_retry_pause = pauses.callback();
    connect(options);
    EXPECT_EQ(result_of("j-retry")["status"], "completed");
    using ms = std::chrono::milliseconds;
    // Each pause doubles from 1ms: 1, 2, 4, 8, 16, 32. The next doubling, 64, is capped at the
    // 60ms maximum and stays there.
    EXPECT_EQ(pauses.values(),
              (std::vector<ms>{ms(1), ms(2), ms(4), ms(8), ms(16), ms(32), ms(60), ms(60)}));
    EXPECT_EQ(logged_count("WARN 任务结果暂时无法回传，网络恢复后会自动继续。"), 8u);
    EXPECT_EQ(cloud.requests(CloudRoute::Result).size(), 9u);
}

// A refused connection is logged as a warning, and the poll loop keeps going until the cloud comes
// back.
TEST_F(CloudConnectorTest, RefusedConnectionsAreLoggedAndPollingGoesOn) {
    cloud.set_offline(true);
    connect();
    ASSERT_TRUE(test::poll_until(
        [&] {
            for (const auto& line : watcher.logs()) {
                // rfind with position 0 is a starts-with check, because the warning ends with the
                // error text.
                if (line.rfind("WARN 云端连接暂不可用：", 0) == 0)
                    return true;
            }
            return false;
        },
        10s));
    // The job is queued while offline and served once the cloud answers again. This shows the loop
    // survived the refusals.
    cloud.add_job({{"id", "j-back"}, {"prompt", "做点事"}});
    cloud.set_offline(false);
    EXPECT_EQ(result_of("j-back")["status"], "completed");
}

// While idle, catalog syncs are spaced by catalog_spacing. A finished delivery makes the next idle
// poll sync regardless of that spacing.
TEST_F(CloudConnectorTest, ADeliveryMakesTheNextIdlePollSyncTheCatalog) {
    CloudConnectorOptions options = fast_options();
    // With one hour of spacing, any second sync within the test can only come from the delivery.
    options.catalog_spacing = 1h;
    connect(options);
    ASSERT_TRUE(cloud.wait_requests(CloudRoute::Catalog, 1));
    // Five more polls with still one catalog show that the spacing holds while nothing happens.
    wait_more_polls(5);
    EXPECT_EQ(cloud.requests(CloudRoute::Catalog).size(), 1u) << "spacing holds while idle";
    cloud.add_job({{"id", "j-sync"}, {"prompt", "做点事"}});
    result_of("j-sync");
    ASSERT_TRUE(cloud.wait_requests(CloudRoute::Catalog, 2));
    // The second sync must come after the accepted result, not merely after the job arrived.
    EXPECT_GT(cloud.requests(CloudRoute::Catalog).back().at,
              cloud.requests(CloudRoute::Result).back().at);
}

// Whether a CodexPlus executable is made visible, and the runtimes whose catalogs are expected, in
// sending order.
struct CatalogCase {
    const char* name;
    bool codex_plus;
    std::vector<std::string> runtimes;
};

class CatalogRuntimeTest : public CloudConnectorTest,
                           public testing::WithParamInterface<CatalogCase> {};

TEST_P(CatalogRuntimeTest, SendsTheCatalogOfEachAvailableRuntime) {
    const CatalogCase& c = GetParam();
    // The file exists in every case but is reachable only through CODEX_PLUS_PATH when codex_plus
    // is set.
    test::write_text(dir / "CodexPlus.exe", "");
    std::optional<test::ScopedEnv> plus;
    // The optional wrapper sets the variable only for this case and restores it when the test body
    // ends.
    if (c.codex_plus)
        plus.emplace("CODEX_PLUS_PATH", (dir / "CodexPlus.exe").string());
    connect();
    ASSERT_TRUE(cloud.wait_requests(CloudRoute::Catalog, c.runtimes.size()));
    // Extra polls make sure no further, unexpected catalog follows the expected ones.
    wait_more_polls();
    std::vector<std::string> sent;
    for (const auto& record : cloud.requests(CloudRoute::Catalog))
        sent.push_back(record.json["runtime"].get<std::string>());
    EXPECT_EQ(sent, c.runtimes);
}

INSTANTIATE_TEST_SUITE_P(Runtimes, CatalogRuntimeTest,
                         testing::Values(CatalogCase{"CodexPlusMissing", false, {"codex"}},
                                         CatalogCase{
                                             "CodexPlusPresent", true, {"codex", "codex_plus"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Builds one JSONL rollout line in the event_msg/item_completed shape, with a single text content
// entry. The trailing newline lets lines be concatenated into a file.
std::string rollout_item(const std::string& kind, const std::string& text,
                         const std::string& timestamp) {
    const json content = json::array({{{"type", "text"}, {"text", text}}});
    return json{{"timestamp", timestamp},
                {"type", "event_msg"},
                {"payload",
                 {{"type", "item_completed"}, {"item", {{"type", kind}, {"content", content}}}}}}
               .dump() +
           "\n";
}

// The catalog lists every thread in the state database. Messages are uploaded only for ids the
// cloud asks for that also appear in the catalog just sent.
TEST_F(CloudConnectorTest, CatalogAndRequestedMessagesAreUploaded) {
    const fs::path rollout = dir / "rollout.jsonl";
    test::write_text(rollout, rollout_item("UserMessage", "帮我看看", "2025-03-01T09:05:07Z") +
                                  rollout_item("AgentMessage", "看好了", "2025-03-01T09:05:09Z"));
    test::CodexStateDb state(codex_home(RUNTIME_CODEX));
    state.insert({.id = "team/thread-7",
                  .cwd = folder_text(project),
                  .title = "看看",
                  .created_at = 5,
                  .updated_at = 8,
                  .rollout_path = rollout.string()});
    state.insert({.id = "thread-8", .cwd = folder_text(project), .title = "b", .updated_at = 7});
    // "unknown" isn't in the state database, so it has to be skipped. Only team/thread-7 is both
    // requested and catalogued.
    cloud.set_message_sync_needed("codex", {"unknown", "team/thread-7"});
    connect();
    ASSERT_TRUE(cloud.wait_requests(CloudRoute::Messages, 1));
    wait_more_polls();

    const auto catalog = cloud.requests(CloudRoute::Catalog).front();
    // ordered_json keeps insertion order, so the expected body has the same key order the
    // connector sends.
    nlohmann::ordered_json expected_catalog;
    expected_catalog["runtime"] = "codex";
    expected_catalog["conversations"] = nlohmann::ordered_json::array();
    for (const auto& record : load_codex_catalog(DEFAULT_CATALOG_LIMIT, StringMap{}, "codex"))
        expected_catalog["conversations"].push_back(record.as_dict());
    ASSERT_EQ(expected_catalog["conversations"].size(), 2u);
    // Built with the same loader and the same body encoder, so any difference in content, order or
    // escaping fails the byte comparison.
    EXPECT_EQ(catalog.body, cloud_json_body(expected_catalog));

    const auto uploads = cloud.requests(CloudRoute::Messages);
    ASSERT_EQ(uploads.size(), 1u) << "ids not in the catalog just sent are skipped";
    // The slash inside the id is percent-encoded, so the id stays one path segment. The runtime
    // goes in the query.
    EXPECT_EQ(uploads.front().target,
              "/api/desktop/conversations/team%2Fthread-7/messages?runtime=codex");
    // The fake cloud records the id decoded, which shows the encoding round-trips.
    EXPECT_EQ(uploads.front().id, "team/thread-7");
    nlohmann::ordered_json expected_upload;
    // source_updated_at is the thread's updated_at (8), not its created_at.
    expected_upload["source_updated_at"] = 8;
    expected_upload["format_version"] = HISTORY_FORMAT_VERSION;
    expected_upload["messages"] = nlohmann::ordered_json::array();
    for (const auto& message : load_conversation_messages("team/thread-7", "codex"))
        expected_upload["messages"].push_back(message.as_dict());
    ASSERT_EQ(expected_upload["messages"].size(), 2u);
    EXPECT_EQ(uploads.front().body, cloud_json_body(expected_upload));
    EXPECT_EQ(uploads.front().body.find("帮我看看"), std::string::npos) << "sent as \\u escapes";
}

// Job ids with slashes or dot segments must stay inside the result route, and a very large prompt
// must still be answered once.
TEST_F(CloudConnectorTest, BadJobsAreAnsweredOrLoggedNeverLeavingTheRoutes) {
    cloud.add_job({{"id", "a/../../b"}, {"prompt", "看看"}});
    cloud.add_job({{"id", ".."}, {"prompt", "看看"}});
    cloud.add_job({{"id", "big"}, {"prompt", std::string(300000, 'x')}});
    connect();
    // A longer wait than the default, because the 300000-character prompt takes more time.
    ASSERT_TRUE(cloud.wait_all_results(60s));
    ASSERT_TRUE(test::poll_until([&] { return connector->active_jobs() == 0; }, 10s));
    // unrouted() holds requests that matched none of the fake cloud's routes. It must be empty.
    EXPECT_TRUE(cloud.unrouted().empty());
    std::vector<std::string> targets;
    for (const auto& record : cloud.requests(CloudRoute::Result))
        targets.push_back(record.target);
    EXPECT_NE(std::find(targets.begin(), targets.end(), "/api/desktop/jobs/a%2F..%2F..%2Fb/result"),
              targets.end());
    // Even dots are encoded. A literal ".." path segment would be removed by URL dot-segment
    // handling and reach another route.
    EXPECT_NE(std::find(targets.begin(), targets.end(), "/api/desktop/jobs/%2E%2E/result"),
              targets.end());
    EXPECT_EQ(cloud.results().at("big").size(), 1u);
}

// A job that isn't a JSON object is logged and skipped. It neither creates a task nor stays
// active.
TEST_F(CloudConnectorTest, JobsThatAreNoObjectsAreLogged) {
    // A second fake cloud serves only the malformed job, so the fixture's cloud plays no part in
    // this test.
    test::FakeCloud odd;
    {
        auto lock = settings->lock();
        // Set without a trailing slash, in contrast to SetUp.
        settings->cloud_url = odd.base_url();
    }
    odd.add_job(json::array({"not", "a", "job"}));
    connect();
    ASSERT_TRUE(test::poll_until(
        [&] { return logged_count("WARN 云端连接暂不可用：云端返回的任务无法识别") > 0; }, 10s));
    EXPECT_TRUE(service->list_tasks().empty());
    EXPECT_EQ(connector->active_jobs(), 0u);
}

// stop() must interrupt a retry pause of one hour, end the job's delivery and log the stop once.
TEST_F(CloudConnectorTest, StopWakesALongBackOffAndAStartRunsAgain) {
    cloud.add_job({{"id", "j-stop"}, {"prompt", "做点事"}});
    // So many failures that delivery never succeeds within the test.
    cloud.fail_next(CloudRoute::Result, CloudFault::ServerError, 1000);
    CloudConnectorOptions options = fast_options();
    options.result_retry_initial = 1h;
    connect(options);
    ASSERT_TRUE(cloud.wait_requests(CloudRoute::Result, 1));
    // The job is still active, so stop() has to end a delivery that is in progress.
    EXPECT_EQ(connector->active_jobs(), 1u);
    connector->stop();
    EXPECT_TRUE(test::poll_until(
        [&] { return connector->active_jobs() == 0 && !connector->running(); }, 5s));
    EXPECT_EQ(logged_count("INFO 云端连接器已停止"), 1u);
    // Only the first attempt was sent. The stopped delivery made no further request.
    EXPECT_EQ(cloud.requests(CloudRoute::Result).size(), 1u);
}

// A start right after a stop, while the stopped poll thread is still in its request, runs
// again with the new token instead of doing nothing.
TEST_F(CloudConnectorTest, AStartRightAfterAStopRunsWithTheNewToken) {
    // The stopped thread's request hangs on the server until it is cut short.
    cloud.set_stall(20s);
    // Only the first poll stalls, for 20 seconds, longer than the 10 seconds the test waits for
    // the new token.
    cloud.fail_next(CloudRoute::NextJob, CloudFault::Stall, 1);
    connect();
    // Stop and start happen while that first poll is still hanging on the server.
    ASSERT_TRUE(cloud.wait_requests(CloudRoute::NextJob, 1));
    connector->stop();
    connector->start("tok-after-stop");
    EXPECT_TRUE(connector->running());
    // A poll with the new token inside 10 seconds shows that the new loop didn't wait for the
    // stalled request of the stopped one.
    EXPECT_TRUE(test::poll_until(
        [&] {
            for (const auto& request : cloud.requests(CloudRoute::NextJob))
                if (request.device_token == "tok-after-stop")
                    return true;
            return false;
        },
        10s));
    EXPECT_TRUE(connector->running());
}

// Two hundred jobs under random faults on every route. Each job must run once and be answered
// once, as completed.
TEST_F(CloudConnectorTest, TwoHundredJobsUnderRandomFaultsRunAndAreAnsweredExactlyOnce) {
    constexpr int JOBS = 200;
    for (int i = 0; i < JOBS; ++i)
        cloud.add_job(
            {{"id", "bulk-" + std::to_string(i)}, {"prompt", "第 " + std::to_string(i) + " 项"}});
    // Stalls last longer than the 250ms request timeout below, so a stalled request ends on the
    // client side.
    cloud.set_stall(400ms);
    // A fixed seed: the same 30 % of requests fail on every run.
    cloud.fail_randomly(
        0.3, 20261215,
        {CloudFault::ServerError, CloudFault::Stall, CloudFault::Drop, CloudFault::NotJson});
    CloudConnectorOptions options = fast_options();
    options.poll_interval = 5ms;
    options.heartbeat_interval = 100ms;
    options.result_retry_initial = 5ms;
    options.result_retry_max = 40ms;
    options.request_timeout = 250ms;
    connect(options);

    ASSERT_TRUE(cloud.wait_all_results(240s));
    ASSERT_TRUE(test::poll_until([&] { return connector->active_jobs() == 0; }, 20s));
    const auto results = cloud.results();
    ASSERT_EQ(results.size(), static_cast<std::size_t>(JOBS));
    // Each job gets exactly one accepted result, and all of them completed despite the faults.
    for (const auto& [id, received] : results) {
        EXPECT_EQ(received.size(), 1u) << id;
        EXPECT_EQ(received.front()["status"], "completed") << id;
    }
    std::map<std::string, int> runs;
    // Each prompt is unique to its job, so counting tasks per prompt counts runs per job.
    for (const Task& task : service->list_tasks())
        ++runs[task.prompt];
    EXPECT_EQ(runs.size(), static_cast<std::size_t>(JOBS));
    for (const auto& [prompt, count] : runs)
        EXPECT_EQ(count, 1) << prompt;
    std::size_t faults = 0;
    for (const auto& record : cloud.requests())
        faults += record.fault.has_value();
    // At least one fault, so the run really did go through failures.
    EXPECT_GT(faults, 0u);
}

// A cloud address and token that start() must reject, with the exact message it must throw.
struct StartCase {
    const char* name;
    std::string cloud_url;
    std::string token;
    std::string_view error;
};

class StartRefusedTest : public CloudConnectorTest,
                         public testing::WithParamInterface<StartCase> {};

// start() must reject a missing address or token, or an unusable address, by throwing. It must log
// nothing and leave the connector not running.
TEST_P(StartRefusedTest, FailsWithASentenceAndStartsNothing) {
    const StartCase& c = GetParam();
    {
        auto lock = settings->lock();
        settings->cloud_url = c.cloud_url;
    }
    // A local connector is used instead of connect(), so the fixture's connector stays null.
    service = std::make_unique<CodexService>("workspace-write", watcher.callback(),
                                             watcher.log_callback());
    CloudConnector cloud_connector(*service, *settings, watcher.log_callback(), fast_options());
    try {
        cloud_connector.start(c.token);
        FAIL() << "started";
    } catch (const std::invalid_argument& error) {
        EXPECT_EQ(error.what(), c.error);
    }
    EXPECT_FALSE(cloud_connector.running());
    EXPECT_TRUE(watcher.logs().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, StartRefusedTest,
    testing::Values(StartCase{"NoAddress", "", TOKEN, CLOUD_NOT_CONFIGURED},
                    StartCase{"NoToken", "https://cloud.example", "", CLOUD_NOT_CONFIGURED},
                    StartCase{"OtherScheme", "ftp://cloud.example", TOKEN, CLOUD_URL_INVALID},
                    StartCase{"NoHost", "https://", TOKEN, CLOUD_URL_INVALID},
                    StartCase{"NoScheme", "cloud.example", TOKEN, CLOUD_URL_INVALID},
                    StartCase{"UserInfo", "https://me:pw@cloud.example", TOKEN, CLOUD_URL_INVALID},
                    StartCase{"Query", "https://cloud.example/?a=1", TOKEN, CLOUD_URL_INVALID}),
    [](const auto& info) { return std::string(info.param.name); });

// One client-config answer and the download address client_config() must return for it.
struct ConfigCase {
    const char* name;
    json download_url;     // null: absent
    std::string expected;  // "BASE" stands for the base address
};

class ClientConfigTest : public CloudConnectorTest,
                         public testing::WithParamInterface<ConfigCase> {};

// client_config() works on a connector that was never started, and it resolves a path-only
// download address against the cloud base.
TEST_P(ClientConfigTest, AnswersWithADownloadAddressOnTheBase) {
    const ConfigCase& c = GetParam();
    json answer = {{"latest_desktop_version", "0.5.0"}, {"maintenance", false}};
    if (!c.download_url.is_null())
        answer["download_url"] = c.download_url;
    cloud.set_client_config(answer);
    service = std::make_unique<CodexService>("workspace-write", watcher.callback(),
                                             watcher.log_callback());
    CloudConnector unstarted(*service, *settings, watcher.log_callback(), fast_options());
    const json config = unstarted.client_config();
    EXPECT_EQ(config["latest_desktop_version"], "0.5.0");
    std::string expected = c.expected;
    // Replaces the "BASE" prefix with the cloud address. The settings URL ends in "/", yet a
    // single slash is expected.
    if (expected.rfind("BASE", 0) == 0)
        expected = cloud.base_url() + expected.substr(4);
    EXPECT_EQ(config.value("download_url", ""), expected);
    const auto requests = cloud.requests(CloudRoute::ClientConfig);
    ASSERT_EQ(requests.size(), 1u);
    // A connector that was never started sends the request with an empty device token.
    EXPECT_EQ(requests.front().device_token, "");
}

INSTANTIATE_TEST_SUITE_P(Answers, ClientConfigTest,
                         testing::Values(ConfigCase{"Path", "/download/windows",
                                                    "BASE/download/windows"},
                                         ConfigCase{"Absolute", "https://cdn.example/q.exe",
                                                    "https://cdn.example/q.exe"},
                                         ConfigCase{"Absent", nullptr, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// Failures of client_config() are thrown to the caller. A non-JSON answer throws a runtime_error,
// and a 500 answer throws a CloudHttpError that carries the status.
TEST_F(CloudConnectorTest, ClientConfigFailuresReachTheCaller) {
    service = std::make_unique<CodexService>("workspace-write", watcher.callback(),
                                             watcher.log_callback());
    CloudConnector unstarted(*service, *settings, watcher.log_callback(), fast_options());
    cloud.fail_next(CloudRoute::ClientConfig, CloudFault::NotJson);
    EXPECT_THROW(unstarted.client_config(), std::runtime_error);
    cloud.fail_next(CloudRoute::ClientConfig, CloudFault::ServerError);
    try {
        unstarted.client_config();
        FAIL();
    } catch (const CloudHttpError& error) {
        EXPECT_EQ(error.status(), 500);
    }
}

// A canned binding-code answer, and either the code or the error text that create_binding_code
// must produce for it.
struct BindingCase {
    const char* name;
    int status;
    std::string body;
    std::string expected;  // the code, or the failure text
    bool fails;
};

class BindingCodeTest : public CloudConnectorTest,
                        public testing::WithParamInterface<BindingCase> {};

// create_binding_code takes the address and token directly, without settings. It returns the code,
// or throws with the service's detail text when that text is a string.
TEST_P(BindingCodeTest, ReadsTheCodeOrTheServicesReason) {
    const BindingCase& c = GetParam();
    cloud.set_binding_code_answer(c.status, c.body);
    std::string outcome;
    bool failed = false;
    try {
        outcome = create_binding_code(cloud.base_url() + "/", TOKEN);
    } catch (const std::runtime_error& error) {
        outcome = error.what();
        failed = true;
    }
    EXPECT_EQ(outcome, c.expected);
    EXPECT_EQ(failed, c.fails);
    const auto requests = cloud.requests(CloudRoute::BindingCode);
    ASSERT_EQ(requests.size(), 1u);
    // The request is a POST with an empty JSON object as its body, carrying the token.
    EXPECT_EQ(requests.front().body, "{}");
    EXPECT_EQ(requests.front().device_token, TOKEN);
    EXPECT_EQ(requests.front().target, "/api/desktop/binding-code");
}

INSTANTIATE_TEST_SUITE_P(
    Answers, BindingCodeTest,
    testing::Values(
        BindingCase{"Code", 200, R"({"binding_code":"483920"})", "483920", false},
        BindingCase{"Detail", 403, R"({"detail":"设备令牌无效"})", "设备令牌无效", true},
        BindingCase{"DetailNotText", 422, R"({"detail":[{"msg":"x"}]})",
                    std::string(BINDING_CODE_UNAVAILABLE), true},
        BindingCase{"NotJson", 502, "<html>bad gateway</html>",
                    std::string(BINDING_CODE_UNAVAILABLE), true},
        BindingCase{"NoCode", 200, R"({"ok":true})", std::string(BINDING_CODE_UNAVAILABLE), true}),
    [](const auto& info) { return std::string(info.param.name); });

// When the cloud can't be reached, the transport's own error text is thrown instead of the generic
// unavailable message.
TEST_F(CloudConnectorTest, BindingCodeNetworkFailuresKeepTheirOwnText) {
    cloud.set_offline(true);
    try {
        create_binding_code(cloud.base_url(), TOKEN, 2s);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()), BINDING_CODE_UNAVAILABLE);
        EXPECT_FALSE(std::string(error.what()).empty());
    }
}

// A loopback server that redirects the binding-code request and records who saw the token.
class RedirectServer {
  public:
    // Registers both routes, binds a free loopback port and listens on its own thread. It then
    // spins until the server runs, so the port accepts connections before any test uses it.
    explicit RedirectServer(std::string location = "") : location_(std::move(location)) {
        server_.Post("/api/desktop/binding-code",
                     [this](const httplib::Request& request, httplib::Response& response) {
                         // With no location set, the server answers directly. Otherwise it sends a
                         // 307, which keeps the method and body of the POST.
                         if (location_.empty())
                             return answer(request, response);
                         response.status = 307;
                         response.set_header("Location", location_);
                     });
        server_.Post("/moved", [this](const httplib::Request& request,
                                      httplib::Response& response) { answer(request, response); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running())
            std::this_thread::yield();
    }
    ~RedirectServer() {
        // stop() must come before join(), because listen_after_bind blocks until the server is
        // stopped.
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    void set_location(std::string location) { location_ = std::move(location); }
    std::vector<std::string> tokens() {
        std::lock_guard lock(mutex_);
        return tokens_;
    }

  private:
    // Handlers run on server threads, so recording the token takes the mutex, as tokens() does.
    // Only answered requests record a token, so a 307 alone leaves the list empty.
    void answer(const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex_);
        tokens_.push_back(request.get_header_value("X-Device-Token"));
        response.set_content(R"({"binding_code":"777"})", "application/json");
    }
    std::string location_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::vector<std::string> tokens_;
};

// A redirect is followed only when scheme, host name and port all match the base address.
// Otherwise the call fails, and no server ever sees the token.
TEST(CloudRedirects, AreFollowedOnlyWithinTheSameOrigin) {
    // The "other port" case redirects here. This server must never receive the token.
    RedirectServer elsewhere;
    struct Case {
        const char* name;
        std::string location;  // PORT stands for the redirecting server's port
        bool followed;
    };
    const std::string other = std::to_string(elsewhere.port());
    const std::vector<Case> cases{
        {"relative", "/moved", true},
        {"same origin", "http://127.0.0.1:PORT/moved", true},
        {"other port", "http://127.0.0.1:" + other + "/moved", false},
        {"other host name", "http://localhost:PORT/moved", false},
        {"other scheme", "https://127.0.0.1:PORT/moved", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case, so recorded tokens don't carry over between cases.
        RedirectServer origin;
        std::string location = c.location;
        if (const auto at = location.find("PORT"); at != std::string::npos)
            location.replace(at, 4, std::to_string(origin.port()));
        origin.set_location(location);
        const std::string base = "http://127.0.0.1:" + std::to_string(origin.port());
        if (c.followed) {
            EXPECT_EQ(create_binding_code(base, TOKEN, 5s), "777");
            // The token appears exactly once: on /moved, after the redirect was followed.
            EXPECT_EQ(origin.tokens(), std::vector<std::string>{TOKEN});
        } else {
            EXPECT_THROW(create_binding_code(base, TOKEN, 5s), std::runtime_error);
            EXPECT_TRUE(origin.tokens().empty());
        }
    }
    // Checked after all cases, since only the "other port" case points at this server.
    EXPECT_TRUE(elsewhere.tokens().empty()) << "the token never left its origin";
}

}  // namespace
}  // namespace qm
