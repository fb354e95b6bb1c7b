// Loading config.json when allowed_workspaces has grown huge (10 MB of folders), beside the
// floor: parsing the same text with the JSON library alone. The ratio is the share that the
// settings code adds to what any JSON reader must spend.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "core/settings.h"

namespace {

// The folder name carries the pid and the size, so different sizes and concurrent runs do not
// share a file; the destructor removes the folder.
struct HugeSettingsFile {
    std::filesystem::path folder;
    std::filesystem::path path;
    std::string text;

    explicit HugeSettingsFile(std::size_t bytes) {
        folder = std::filesystem::temp_directory_path() /
                 ("qm-bench-settings-" + std::to_string(::getpid()) + "-" + std::to_string(bytes));
        std::filesystem::create_directories(folder);
        path = folder / "config.json";
        qm::SettingsValues values = qm::default_settings_values();
        values.allowed_workspaces.clear();
        std::size_t total = 0;
        // Each entry counts its length plus 8, so the text is only roughly `bytes` long; the
        // reported throughput uses the real text size. The first entry is 90 bytes ("项目" is 6
        // bytes of UTF-8) and counts as 98.
        for (int i = 0; total < bytes; ++i) {
            std::string entry = "/home/user/项目/workspace-" + std::to_string(i) + "/" +
                                std::string(60, 'a' + i % 26);
            total += entry.size() + 8;
            values.allowed_workspaces.push_back(std::move(entry));
        }
        // The file holds exactly the text that BM_ParseFloor parses, so both benchmarks read the
        // same input.
        text = qm::AppSettings(values, path).serialize();
        std::ofstream(path, std::ios::binary) << text;
    }
    ~HugeSettingsFile() { std::filesystem::remove_all(folder); }
};

void BM_LoadSettings(benchmark::State& state) {
    const HugeSettingsFile file(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // Unlike the floor, each iteration also reads the file from disk.
        benchmark::DoNotOptimize(qm::load_settings(file.path));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.text.size()));
}
// 10 << 20 is 10 MiB.
BENCHMARK(BM_LoadSettings)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

void BM_ParseFloor(benchmark::State& state) {
    const HugeSettingsFile file(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(nlohmann::ordered_json::parse(file.text));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(file.text.size()));
}
BENCHMARK(BM_ParseFloor)->Arg(10 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
