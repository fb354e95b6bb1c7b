// Reading Codex's event stream: a 200 MB synthetic stream piped through a child process,
// split into lines, made valid UTF-8 and parsed as events.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/codex_service.h"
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
                    line =
                        R"({"type":"item.completed","item":{"id":"item_)" + std::to_string(n) +
                        R"(","type":"command_execution","command":"bash -lc 'ls'","aggregated_output":")" +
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

void BM_ReadEventStream(benchmark::State& state) {
    const StreamFile& file = stream_file();
    const qm::platform::LaunchSpec spec = cat_spec(file);
    for (auto _ : state) {
        auto process = qm::platform::ChildProcess::start(spec);
        std::size_t diagnostics = 0;
        qm::EventStreamReader reader([](const std::string&) {},
                                     [&](const std::string&) { ++diagnostics; });
        std::string line;
        while (process->read_line(line)) {
            reader.feed(qm::text::sanitize_utf8(line));
        }
        process->wait();
        benchmark::DoNotOptimize(reader.token_count());
        benchmark::DoNotOptimize(diagnostics);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * file.lines));
    state.counters["lines/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * file.lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadEventStream)->Unit(benchmark::kMillisecond)->Iterations(3);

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
    std::error_code ec;
    fs::remove(stream_file().path, ec);
    return 0;
}
