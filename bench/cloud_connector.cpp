// The cloud connector against the tests' fake cloud service on 127.0.0.1: the cost of one idle
// poll cycle (process CPU per poll, both ends of the loopback included, and the resident size
// the connector adds), and one catalog sync of 500 conversations with 20 message uploads.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/cloud_connector.h"
#include "core/codex_runtime.h"
#include "fakes/cloud/fake_cloud.h"
#include "support/codex_state.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qm::test::CloudRoute;

// Processor time of every thread in this process, in microseconds: 2 s and 500000 ns give 2000500.
double process_cpu_us() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

// Reads /proc/self/status line by line. strtol skips the spaces after the six-character key and
// stops at the unit, giving kB, or 0 when there is no VmRSS line.
long resident_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// A scratch home per process id. It outlives each benchmark's connector and settings because every
// benchmark declares it first.
struct Profile {
    fs::path home = fs::temp_directory_path() / ("qm-bench-cloud-" + std::to_string(::getpid()));
    Profile() {
        // The codex folder becomes CODEX_HOME for the code under test, and CODEX_PLUS_PATH is
        // cleared so no value from the calling shell reaches it.
        fs::create_directories(home / "codex");
        fs::create_directories(home / "project");
        ::setenv("CODEX_HOME", (home / "codex").c_str(), 1);
        ::unsetenv("CODEX_PLUS_PATH");
    }
    // Destroying the profile deletes the whole scratch tree, including the state database and
    // rollouts.
    ~Profile() { fs::remove_all(home); }
};

// The project folder is both the workspace and the only allowed workspace. The cloud URL points at
// the fake service, and settings are kept in config.json under the scratch home.
std::unique_ptr<qm::AppSettings> make_settings(const Profile& profile, const std::string& url) {
    qm::SettingsValues values = qm::default_settings_values();
    values.workspace = (profile.home / "project").string();
    values.allowed_workspaces = {values.workspace};
    values.cloud_url = url;
    return std::make_unique<qm::AppSettings>(values, profile.home / "config.json");
}

// A task service whose runtime manager finds no Codex++, so only the "codex" catalog goes out.
std::unique_ptr<qm::CodexService> make_service() {
    qm::RuntimeManagerOptions runtime_options;
    // An empty candidate list leaves the runtime manager nothing to find.
    runtime_options.codex_plus_candidates = std::vector<fs::path>{};
    qm::CodexServiceOptions options;
    options.runtime_manager = std::make_shared<qm::CodexRuntimeManager>(runtime_options);
    return std::make_unique<qm::CodexService>("workspace-write", qm::TaskCallback{},
                                              qm::LogCallback{}, options);
}

// Polls back to back; the catalog only at the first idle poll.
qm::CloudConnectorOptions quick_polls() {
    qm::CloudConnectorOptions options;
    options.poll_interval = 1ms;
    options.catalog_spacing = 1h;
    return options;
}

void BM_IdlePollCycle(benchmark::State& state) {
    Profile profile;
    qm::test::FakeCloud cloud;
    auto settings = make_settings(profile, cloud.base_url());
    const auto service = make_service();
    // Taken after the settings and service exist, so rss_added_kB covers only the connector and
    // whatever it allocates while polling.
    const long rss_before = resident_kb();
    qm::CloudConnector connector(*service, *settings, {}, quick_polls());
    connector.start("bench-token");
    // Past the first idle poll's catalog sync.
    cloud.wait_requests(CloudRoute::Catalog, 1);
    // Twenty polls pass before timing starts, so startup work is behind the measured polls.
    cloud.wait_requests(CloudRoute::NextJob, 20);
    constexpr std::size_t POLLS = 200;
    double cpu = 0;
    std::size_t polls = 0;
    for (auto _ : state) {
        // Each iteration waits for 200 more next-job requests than it has already seen and adds up
        // the process time spent meanwhile. Five iterations give 1000 polls, and 40000 µs of
        // processor time over them reports 40 µs per poll.
        const std::size_t seen = cloud.requests(CloudRoute::NextJob).size();
        const double start = process_cpu_us();
        cloud.wait_requests(CloudRoute::NextJob, seen + POLLS);
        cpu += process_cpu_us() - start;
        polls += POLLS;
    }
    // Stopped before the closing resident size is read.
    connector.stop();
    state.counters["cpu_us_per_poll"] = cpu / static_cast<double>(polls);
    state.counters["rss_added_kB"] = static_cast<double>(resident_kb() - rss_before);
    state.SetItemsProcessed(static_cast<std::int64_t>(polls));
}
// Real time is used because the benchmark thread mostly waits on the fake cloud.
BENCHMARK(BM_IdlePollCycle)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CatalogSync500With20Uploads(benchmark::State& state) {
    Profile profile;
    qm::test::FakeCloud cloud;
    {
        // The state database gets 500 threads. Only the first 20 have a rollout file, each with 40
        // messages alternating user and agent, and those 20 ids are given to the fake cloud as
        // needing a message upload. The block closes the database before any connector starts.
        qm::test::CodexStateDb db(profile.home / "codex");
        std::vector<std::string> wanted;
        for (int i = 0; i < 500; ++i) {
            const std::string id = "thread-" + std::to_string(i);
            std::string rollout;
            if (i < 20) {
                const fs::path file = profile.home / (id + ".jsonl");
                std::ofstream out(file);
                for (int m = 0; m < 40; ++m) {
                    const bool user = m % 2 == 0;
                    nlohmann::json content = nlohmann::json::array(
                        {{{"type", "text"},
                          {"text", std::string(user ? "请把第 " : "已经处理好第 ") +
                                       std::to_string(m) + " 步做完，并说明改了哪些地方。"}}});
                    out << nlohmann::json{{"timestamp", "2025-03-01T09:05:07Z"},
                                          {"type", "event_msg"},
                                          {"payload",
                                           {{"type", "item_completed"},
                                            {"item",
                                             {{"type", user ? "UserMessage" : "AgentMessage"},
                                              {"content", content}}}}}}
                               .dump()
                        << "\n";
                }
                rollout = file.string();
                wanted.push_back(id);
            }
            db.insert({.id = id,
                       .cwd = (profile.home / "project").string(),
                       .title = "对话 " + std::to_string(i),
                       .preview = "预览",
                       .created_at = i,
                       .updated_at = 100000 + i,
                       .rollout_path = rollout});
        }
        cloud.set_message_sync_needed("codex", wanted);
    }
    auto settings = make_settings(profile, cloud.base_url());
    const auto service = make_service();
    std::size_t uploads = 0;
    for (auto _ : state) {
        // A new connector syncs at its first idle poll.
        qm::CloudConnector connector(*service, *settings, {}, quick_polls());
        const auto start = std::chrono::steady_clock::now();
        connector.start("bench-token");
        // The fake cloud's request count carries across iterations, so the target grows by 20 each
        // time: 20, 40, and so on up to 100.
        uploads += 20;
        // After 120 s without the expected uploads the run is marked failed and the loop ends.
        if (!cloud.wait_requests(CloudRoute::Messages, uploads, 120s)) {
            state.SkipWithError("the sync did not finish");
            break;
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        // Manual time covers start() up to the last upload, leaving out construction and stop().
        state.SetIterationTime(ms / 1000.0);
        connector.stop();
    }
}
BENCHMARK(BM_CatalogSync500With20Uploads)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
