// Reading Codex's conversations back: a 50 MB rollout through load_conversation_messages beside
// the floor of reading the same file and JSON-parsing every line once (ratio printed), peak
// memory of a whole read for growing files (it must stay flat), clean_conversation_text on a
// 12,000-character answer, and load_codex_catalog + group_projects on 500 threads.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codex_catalog.h"
#include "core/codex_history.h"
#include "core/sqlite_db.h"
#include "platform/utf8_path.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// One folder per process id, computed once. It serves as the state home for the whole run,
// including the forked children.
fs::path bench_home() {
    static const fs::path home =
        fs::temp_directory_path() / ("qm-bench-conversations-" + std::to_string(::getpid()));
    return home;
}

// Produces one JSONL line. The minute is 10 + n % 50, so n = 1 gives 09:11 and n = 50 wraps back
// to 09:10.
std::string record(const std::string& type, json payload, int n) {
    return json{{"timestamp", "2025-03-01T09:" + std::to_string(10 + n % 50) + ":07.000Z"},
                {"type", type},
                {"payload", std::move(payload)}}
               .dump() +
           "\n";
}

// A Codex answer as people get them: prose, a heading, a code block, paths, inline code.
std::string answer(int n, std::size_t length) {
    std::string text = "## 第 " + std::to_string(n) +
                       " 步\n我已经检查了 `src/main.py`，问题在 "
                       "C:\\Users\\u\\app\\src\\main.py 的第 42 行。\n\n```python\n"
                       "def main():\n    print(\"hello\")\n```\n\n";
    // Filler is appended whole until length is reached, so the result can run past length by up to
    // one filler sentence.
    while (text.size() < length) {
        text += "接下来运行测试，所有用例都通过了。See https://example.com/docs for details. ";
    }
    return text;
}

// The mix a long 0.169 session holds: instructions, tool calls with large outputs, exec
// events, token counts, and the two message items per turn.
void write_rollout(const fs::path& path, std::size_t target_bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // written counts the bytes put out, so the turn loop stops after the first turn that crosses
    // the target and the file ends slightly over it.
    std::size_t written = 0;
    const auto put = [&](const std::string& line) {
        out << line;
        written += line.size();
    };
    put(record("session_meta", {{"id", "bench"}, {"cwd", "/home/u/p"}}, 0));
    // A 20000-byte developer message stands for the instructions at the start of a session.
    put(record("response_item",
               {{"type", "message"},
                {"role", "developer"},
                {"content", {{{"type", "input_text"}, {"text", std::string(20000, 'i')}}}}},
               0));
    // Tool output of at least 12000 bytes, built once and reused by every call.
    const std::string tool_output = [] {
        std::string s;
        while (s.size() < 12000) {
            s += "\x1b[32mPASS\x1b[0m tests/test_case.py::test_value 通过\n";
        }
        return s;
    }();
    // Each turn holds the user's question twice (as a response item and as a completed event),
    // three shell calls that each carry the tool output twice, a 2000-byte answer and a token
    // count.
    for (int n = 1; written < target_bytes; ++n) {
        put(record("response_item",
                   {{"type", "message"},
                    {"role", "user"},
                    {"content",
                     {{{"type", "input_text"},
                       {"text", "第 " + std::to_string(n) + " 个问题：请修复测试"}}}}},
                   n));
        put(record("event_msg",
                   {{"type", "item_completed"},
                    {"item",
                     {{"type", "UserMessage"},
                      {"content",
                       {{{"type", "text"},
                         {"text", "第 " + std::to_string(n) + " 个问题：请修复测试"}}}}}}},
                   n));
        for (int call = 0; call < 3; ++call) {
            put(record("response_item",
                       {{"type", "function_call"},
                        {"name", "shell"},
                        {"arguments", R"({"command":["pytest","-q"]})"}},
                       n));
            put(record("response_item", {{"type", "function_call_output"}, {"output", tool_output}},
                       n));
            put(record("event_msg",
                       {{"type", "exec_command_end"}, {"aggregated_output", tool_output}}, n));
        }
        put(record("event_msg",
                   {{"type", "item_completed"},
                    {"item",
                     {{"type", "AgentMessage"},
                      {"content", {{{"type", "Text"}, {"text", answer(n, 2000)}}}}}}},
                   n));
        put(record("event_msg", {{"type", "token_count"}, {"info", {{"total", n}}}}, n));
    }
}

// 50 << 20 = 52,428,800 bytes.
constexpr std::size_t FIFTY_MB = 50u << 20;

const fs::path& rollout_50mb() {
    // Written on first use only; both reading benchmarks share this one file.
    static const fs::path path = [] {
        const fs::path p = bench_home() / "sessions" / "rollout-50mb.jsonl";
        write_rollout(p, FIFTY_MB);
        return p;
    }();
    return path;
}

void register_thread(const std::string& id, const fs::path& rollout) {
    qm::SqliteDb db(bench_home() / qm::CODEX_STATE_DATABASE);
    db.exec(
        "CREATE TABLE IF NOT EXISTS threads (id TEXT PRIMARY KEY, rollout_path TEXT, "
        "cwd TEXT, title TEXT, preview TEXT, created_at INTEGER, updated_at INTEGER, "
        "archived INTEGER, model TEXT, has_user_event INTEGER)");
    // INSERT OR REPLACE lets the same id be registered again with a new path; only the id and
    // rollout path are filled.
    auto insert = db.prepare("INSERT OR REPLACE INTO threads (id, rollout_path) VALUES (?, ?)");
    insert.bind(1, id).bind(2, qm::platform::path_to_utf8(rollout));
    insert.run();
}

void BM_LoadConversationMessages(benchmark::State& state) {
    const fs::path& path = rollout_50mb();
    register_thread("bench-50mb", path);
    std::size_t messages = 0;
    for (auto _ : state) {
        auto list = qm::load_conversation_messages("bench-50mb");
        messages = list.size();
        benchmark::DoNotOptimize(list);
    }
    // Bytes processed are the iterations times the file size, so throughput is reported in bytes
    // read per second.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
    state.counters["messages"] = static_cast<double>(messages);
}
// MinTime(3) becomes part of the run name that RatioReporter looks up, so changing it here but not
// there drops the ratio line.
BENCHMARK(BM_LoadConversationMessages)->Unit(benchmark::kMillisecond)->MinTime(3);

// The floor: the same file read line by line and every line JSON-parsed once.
void BM_ReadAndParseEveryLine(benchmark::State& state) {
    const fs::path& path = rollout_50mb();
    for (auto _ : state) {
        std::ifstream in(path, std::ios::binary);
        std::string line;
        std::size_t objects = 0;
        while (std::getline(in, line)) {
            // With exceptions turned off, a line that fails to parse yields a discarded value,
            // which is not an object and counts 0.
            objects += json::parse(line, nullptr, false).is_object() ? 1 : 0;
        }
        benchmark::DoNotOptimize(objects);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(path)));
}
BENCHMARK(BM_ReadAndParseEveryLine)->Unit(benchmark::kMillisecond)->MinTime(3);

void BM_CleanConversationText(benchmark::State& state) {
    const std::string text = answer(1, 12000 * 2);  // bytes; about 12,000 characters
    // The input is cut at the first space from byte 23800 onward, so it ends between words rather
    // than inside a multi-byte character.
    const std::string input = text.substr(0, text.find(' ', 12000 * 2 - 200));
    for (auto _ : state) {
        benchmark::DoNotOptimize(qm::clean_conversation_text(input));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_CleanConversationText)->Unit(benchmark::kMicrosecond);

void BM_LoadCatalogAndGroup(benchmark::State& state) {
    const fs::path home = bench_home() / "catalog";
    fs::create_directories(home);
    {
        qm::SqliteDb db(home / qm::CODEX_STATE_DATABASE);
        // The table is dropped and recreated so a rerun starts from the same 500 rows; the index
        // orders rows newest update first.
        db.exec("DROP TABLE IF EXISTS threads");
        db.exec(
            "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT, cwd TEXT, "
            "title TEXT, preview TEXT, created_at INTEGER, updated_at INTEGER, "
            "archived INTEGER, model TEXT, has_user_event INTEGER)");
        db.exec("CREATE INDEX idx_threads_updated_at ON threads(updated_at DESC, id DESC)");
        // One transaction around all 500 inserts instead of one per row.
        db.exec("BEGIN");
        auto insert =
            db.prepare("INSERT INTO threads VALUES (?, '', ?, ?, ?, ?, ?, 0, 'gpt-5-codex', 1)");
        for (int i = 0; i < 500; ++i) {
            // 40 projects, half of them existing folders.
            const fs::path folder = home / "projects" / ("项目 " + std::to_string(i % 40));
            if (i % 40 < 20) {
                fs::create_directories(folder);
            }
            insert.bind(1, "thread-" + std::to_string(i))
                .bind(2, qm::platform::path_to_utf8(folder));
            // A title with a line break, a 300-byte preview, and update times 7 s apart against
            // creation times 1 s apart.
            insert.bind(3, "修复第 " + std::to_string(i) + " 个问题\n并补上测试");
            insert.bind(4, std::string(300, 'p')).bind(5, std::int64_t{1700000000 + i});
            insert.bind(6, std::int64_t{1700000000 + i * 7});
            insert.run();
            // reset() readies the same statement for the next row.
            insert.reset();
        }
        db.exec("COMMIT");
    }
    ::setenv("CODEX_HOME", home.c_str(), 1);
    // One alias from an old project path to a new one. CODEX_HOME points at the catalog folder
    // only for the timed loop and is set back to bench_home afterwards.
    const qm::StringMap aliases{{"C:/Old/Project", "D:/New/Project"}};
    for (auto _ : state) {
        auto projects = qm::group_projects(qm::load_codex_catalog(500, aliases));
        benchmark::DoNotOptimize(projects);
    }
    ::setenv("CODEX_HOME", bench_home().c_str(), 1);
}
BENCHMARK(BM_LoadCatalogAndGroup)->Unit(benchmark::kMillisecond);

// Peak resident memory of one whole read in a fresh process, for growing files.
void print_peak_memory() {
    std::printf("peak memory of load_conversation_messages (fresh process each):\n");
    // Each size is written, read once in a forked child, then deleted. The 50 MB file has the same
    // name as rollout_50mb's, and that function writes it again when it is first called.
    for (std::size_t megabytes : {5, 25, 50, 100}) {
        const fs::path path =
            bench_home() / "sessions" / ("rollout-" + std::to_string(megabytes) + "mb.jsonl");
        if (!fs::exists(path)) {
            write_rollout(path, megabytes << 20);
        }
        const std::string id = "peak-" + std::to_string(megabytes);
        register_thread(id, path);
        // Flushed so the child does not inherit text still sitting in the buffer and print it a
        // second time.
        std::fflush(stdout);
        const pid_t child = ::fork();
        if (child == 0) {
            // ru_maxrss is the peak in kilobytes on Linux; the figure taken before the read shows
            // what the child already held.
            rusage before{};
            ::getrusage(RUSAGE_SELF, &before);
            const auto messages = qm::load_conversation_messages(id);
            rusage after{};
            ::getrusage(RUSAGE_SELF, &after);
            std::printf(
                "  %4zu MB rollout: %zu messages, peak RSS %ld KiB (before the read %ld KiB)\n",
                megabytes, messages.size(), after.ru_maxrss, before.ru_maxrss);
            // Flushed by hand because _exit skips stdio flushing. Ending the child here keeps it
            // from going on into the benchmarks and main's cleanup.
            std::fflush(stdout);
            ::_exit(0);
        }
        // The parent waits for each child before deleting its file and moving on to the next size.
        int status = 0;
        ::waitpid(child, &status, 0);
        fs::remove(path);
    }
}

// Prints each run as usual and, at the end, the reader's time over the floor's.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Prints each run, then keeps its adjusted real and processor times under its name.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            times_[run.benchmark_name()] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        // A ratio is printed only when both names are present and the floor's times are positive:
        // a reader at 900 ms against a floor at 300 ms prints 3.00.
        const auto reader = times_.find("BM_LoadConversationMessages/min_time:3.000");
        const auto floor = times_.find("BM_ReadAndParseEveryLine/min_time:3.000");
        if (reader != times_.end() && floor != times_.end() && floor->second.first > 0 &&
            floor->second.second > 0) {
            // On a shared machine the processor time is the steadier figure.
            std::printf(
                "load_conversation_messages / (read + parse every line): %.2f real time, "
                "%.2f processor time\n",
                reader->second.first / floor->second.first,
                reader->second.second / floor->second.second);
        }
    }

  private:
    std::map<std::string, std::pair<double, double>> times_;  // real, processor
};

}  // namespace

int main(int argc, char** argv) {
    // CODEX_HOME is set before Initialize and before anything reads conversations, so the code
    // under test finds the databases written under bench_home.
    fs::create_directories(bench_home());
    ::setenv("CODEX_HOME", bench_home().c_str(), 1);
    benchmark::Initialize(&argc, argv);
    // Runs before the benchmarks, so the children fork from a process that has not yet built the
    // 50 MB rollout or run any reader.
    print_peak_memory();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // Removes every scratch file, the databases included.
    fs::remove_all(bench_home());
    return 0;
}
