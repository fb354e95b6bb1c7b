// Reading Codex's event stream: a 200 MB synthetic stream piped through a child process,
// split into lines, made valid UTF-8 and parsed as events; once as before and once with the
// running task's progress worded and handed on as the task service does, and the ratio.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "core/codex_service.h"
#include "core/task_progress.h"
#include "core/text.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

struct StreamFile {
    fs::path path;
    std::size_t bytes = 0;
    std::size_t lines = 0;
};

// A mix like a long Codex run: command items, reasoning, messages, usage, stray text.
const StreamFile& stream_file() {
    static StreamFile file = [] {
        StreamFile f;
        f.path = fs::temp_directory_path() / ("qm-bench-events-" + std::to_string(::getpid()));
        std::ofstream out(f.path, std::ios::binary);
        const std::string text(160, 'x');
        const std::string chinese = "已经修改了登录页面的校验逻辑，并补充了测试。";
        out << R"({"type":"thread.started","thread_id":"01a27761-90ba-71a2-89b7-6387f3e7476f"})"
            << '\n';
        std::size_t n = 0;
        while (f.bytes < 200u * 1024 * 1024) {
            std::string line;
            switch (n % 5) {
                case 0:
                    // Every other command is seen starting, which is a step.
                    line =
                        std::string(R"({"type":")") +
                        (n % 10 == 0 ? "item.started" : "item.completed") +
                        R"(","item":{"id":"item_)" + std::to_string(n) +
                        R"(","type":"command_execution","command":"/bin/bash -lc 'npm test -- --watch=false'","aggregated_output":")" +
                        text + R"(","exit_code":0,"status":"completed"}})";
                    break;
                case 1:
                    line = R"({"type":"item.completed","item":{"id":"item_)" + std::to_string(n) +
                           R"(","type":"reasoning","text":")" + text + R"("}})";
                    break;
                case 2:
                    line = R"({"type":"item.completed","item":{"id":"item_)" + std::to_string(n) +
                           R"(","type":"agent_message","text":")" + chinese + R"("}})";
                    break;
                case 3:
                    line = R"({"type":"turn.completed","usage":{"input_tokens":)" +
                           std::to_string(n) + R"(,"cached_input_tokens":0,"output_tokens":20}})";
                    break;
                default:
                    line = "WARNING: a plain diagnostic line " + text;
            }
            out << line << '\n';
            f.bytes += line.size() + 1;
            ++f.lines;
            ++n;
        }
        return f;
    }();
    return file;
}

// The stream arrives through a pipe from a child process, as Codex's output does.
qm::platform::LaunchSpec cat_spec(const StreamFile& file) {
    qm::platform::LaunchSpec spec;
    spec.executable = *qm::platform::find_executable("cat");
    spec.arguments = {file.path.string()};
    spec.environment = qm::platform::current_environment();
    spec.working_directory = fs::temp_directory_path();
    return spec;
}

// MB/s of each read benchmark's last run, for the ratio printed at the end.
std::map<std::string, double> rates;

// One whole read; with `progress`, every event is also worded and its step handed to a
// tracker whose callback runs at most four times a second, as in the task service.
void read_stream(benchmark::State& state, bool progress) {
    const StreamFile& file = stream_file();
    const qm::platform::LaunchSpec spec = cat_spec(file);
    std::chrono::steady_clock::duration spent{};
    long long delivered = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto process = qm::platform::ChildProcess::start(spec);
        std::size_t diagnostics = 0;
        qm::ProgressTracker tracker(
            progress ? qm::ProgressCallback([&](const qm::TaskProgress&) { ++delivered; })
                     : qm::ProgressCallback());
        const qm::StepWording wording(qm::secret_values(spec.environment));
        tracker.begin("bench");
        qm::EventStreamReader::Event on_event;
        if (progress) {
            on_event = [&](const nlohmann::json& event) {
                if (auto step = wording.step(event))
                    tracker.add_step("bench", std::move(*step));
            };
        }
        qm::EventStreamReader reader([](const std::string&) {},
                                     [&](const std::string&) { ++diagnostics; }, on_event);
        std::string line;
        while (process->read_line(line)) {
            reader.feed(qm::text::sanitize_utf8(line));
        }
        process->wait();
        tracker.end("bench");
        spent += std::chrono::steady_clock::now() - start;
        benchmark::DoNotOptimize(reader.token_count());
        benchmark::DoNotOptimize(diagnostics);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * file.lines));
    state.counters["lines/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * file.lines), benchmark::Counter::kIsRate);
    if (progress)
        state.counters["updates"] = static_cast<double>(delivered);
    const double seconds = std::chrono::duration<double>(spent).count();
    rates[progress ? "progress" : "plain"] =
        static_cast<double>(state.iterations() * file.bytes) / (1024.0 * 1024.0) / seconds;
}

void BM_ReadEventStream(benchmark::State& state) {
    read_stream(state, false);
}
BENCHMARK(BM_ReadEventStream)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadEventStreamWithProgress(benchmark::State& state) {
    read_stream(state, true);
}
BENCHMARK(BM_ReadEventStreamWithProgress)->Unit(benchmark::kMillisecond)->Iterations(3);

// Splitting alone, to see how much of the time is JSON parsing.
void BM_SplitLinesOnly(benchmark::State& state) {
    const StreamFile& file = stream_file();
    const qm::platform::LaunchSpec spec = cat_spec(file);
    for (auto _ : state) {
        auto process = qm::platform::ChildProcess::start(spec);
        std::string line;
        std::size_t count = 0;
        while (process->read_line(line))
            ++count;
        process->wait();
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes));
}
BENCHMARK(BM_SplitLinesOnly)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (rates.count("plain") && rates.count("progress")) {
        std::printf("event stream read: %.1f MB/s plain, %.1f MB/s with progress, ratio %.3f\n",
                    rates["plain"], rates["progress"], rates["progress"] / rates["plain"]);
    }
    std::error_code ec;
    fs::remove(stream_file().path, ec);
    return 0;
}
