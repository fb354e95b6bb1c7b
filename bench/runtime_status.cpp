// What one runtime status costs on this machine's real process table; the window asks for
// it every 5 s, and each answer lists the process table at least twice.
#include <benchmark/benchmark.h>

#include "core/codex_runtime.h"
#include "platform/process_table.h"

namespace {

void BM_ListProcesses(benchmark::State& state) {
    const bool with_command_line = state.range(0) != 0;
    size_t count = 0;
    for (auto _ : state) {
        auto processes = qm::platform::list_processes(with_command_line);
        count = processes.size();
        benchmark::DoNotOptimize(processes);
    }
    state.counters["processes"] = static_cast<double>(count);
}
BENCHMARK(BM_ListProcesses)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_Status(benchmark::State& state) {
    const qm::CodexRuntimeManager manager;
    const char* runtime = state.range(0) == 0 ? "codex" : "codex_plus";
    for (auto _ : state) {
        benchmark::DoNotOptimize(manager.status(runtime));
    }
    state.SetLabel(runtime);
}
BENCHMARK(BM_Status)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
