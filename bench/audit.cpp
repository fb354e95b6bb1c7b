// Cost of one committed audit row (every Codex output line of a running task is one) and of
// reading the newest rows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/audit.h"

namespace {

// A folder per process id and benchmark name keeps parallel runs and the two benchmarks apart;
// anything left over from an earlier run is removed first.
std::filesystem::path scratch_db(const char* name) {
    const auto folder = std::filesystem::temp_directory_path() /
                        ("qm-bench-audit-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(folder);
    return folder / "audit.db";
}

void BM_AuditAdd(benchmark::State& state) {
    const auto path = scratch_db("add");
    {
        qm::AuditStore store(path);
        const std::string line =
            "codex 输出的一行普通调试文本，长度与真实日志相近 " + std::string(60, 'x');
        for (auto _ : state) {
            // Each iteration commits one row, so items per second reads as rows per second.
            store.add("DEBUG", "runtime", line, "feishu");
        }
        state.SetItemsProcessed(state.iterations());
    }
    std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_AuditAdd);

void BM_AuditRecent(benchmark::State& state) {
    const auto path = scratch_db("recent");
    {
        qm::AuditStore store(path);
        // 5000 rows are added before timing so recent reads from a populated table; the benchmark
        // runs once asking for 1 row and once for 200.
        for (int i = 0; i < 5000; ++i) {
            store.add("INFO", "runtime", "line " + std::to_string(i));
        }
        for (auto _ : state) {
            benchmark::DoNotOptimize(store.recent(static_cast<int>(state.range(0))));
        }
    }
    std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_AuditRecent)->Arg(1)->Arg(200);

}  // namespace

BENCHMARK_MAIN();
