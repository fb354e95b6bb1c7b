// The extensions' costs: reading a 300-page PDF, a workbook whose sheet is 200 MB of XML
// against one that just reaches the text limit (streaming must make them cost about the same),
// OCR of an A4 screenshot, and checking a 2 MB page (parsing alone, and over loopback HTTP).
//
// Times come from Google Benchmark; peak memory from one run of each case in a process of its
// own (bench_documents --peak CASE), read from the kernel's accounting of that child.
// The closing lines print the 200 MB sheet against the sheet at the limit as ratios.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "core/document_reader.h"
#include "core/web_checker.h"
#include "fixtures/document_fixtures.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Shared with the --peak children through the environment, so they read the files the
// parent made instead of making them again.
fs::path scratch() {
    static const fs::path folder = [] {
        if (const char* given = std::getenv("QM_BENCH_DOCUMENTS")) {
            return fs::path(given);
        }
        const fs::path made =
            fs::temp_directory_path() / ("qm-bench-documents-" + std::to_string(::getpid()));
        ::setenv("QM_BENCH_DOCUMENTS", made.c_str(), 1);
        return made;
    }();
    return folder;
}

void write_once(const fs::path& path, const std::function<std::string()>& make) {
    if (!fs::exists(path)) {
        qm::test::write_bytes(path, make());
    }
}

// Rows of the shape a real export has: a text column from a small shared table, numbers
// and a date.
std::string rows(std::size_t bytes) {
    std::string xml;
    xml.reserve(bytes + 512);
    for (long long r = 1; xml.size() < bytes; ++r) {
        const std::string n = std::to_string(r);
        xml += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"s\"><v>" + std::to_string(r % 200) +
               "</v></c><c r=\"B" + n + "\"><v>" + std::to_string(r * 37 % 100000) +
               "</v></c><c r=\"C" + n + "\"><v>" + std::to_string(r % 1000) +
               ".25</v></c><c r=\"D" + n + "\" t=\"inlineStr\"><is><t>备注 " + n +
               "</t></is></c></row>";
    }
    return xml;
}

std::string shared_strings() {
    std::string xml;
    for (int i = 0; i < 200; ++i) {
        xml += "<si><t>类别名称 " + std::to_string(i) + " 的说明文字</t></si>";
    }
    return xml;
}

std::map<std::string, fs::path>& cases() {
    static std::map<std::string, fs::path> paths = [] {
        fs::create_directories(scratch());
        std::map<std::string, fs::path> made;
        std::vector<std::vector<std::string>> pages(300);
        for (std::size_t p = 0; p < pages.size(); ++p) {
            for (int l = 0; l < 45; ++l) {
                pages[p].push_back("Page " + std::to_string(p + 1) + " line " + std::to_string(l) +
                                   ": the quarterly figures and their explanation");
            }
        }
        made["pdf_300_pages"] = scratch() / "300.pdf";
        write_once(made["pdf_300_pages"], [&] { return qm::test::make_pdf(pages); });
        // About 150000 characters of values: just past the limit.
        made["xlsx_at_limit"] = scratch() / "at_limit.xlsx";
        write_once(made["xlsx_at_limit"], [] {
            return qm::test::make_xlsx({{"数据", rows(330000)}}, shared_strings());
        });
        made["xlsx_200mb_sheet"] = scratch() / "200mb.xlsx";
        write_once(made["xlsx_200mb_sheet"], [] {
            return qm::test::make_xlsx({{"数据", rows(200u << 20)}}, shared_strings());
        });
        made["ocr_a4_screenshot"] = qm::test::document_fixtures_dir() / "a4.png";
        return made;
    }();
    return paths;
}

std::string page_2mb() {
    std::string html =
        "<!doctype html><html lang=zh-CN><head><title>大页面</title>"
        "<meta name=viewport content=\"width=device-width\"></head><body>";
    for (int i = 0; html.size() < 2000000 - 400; ++i) {
        html += "<div class=item><p>第 " + std::to_string(i) +
                " 段 &amp; 说明 text</p><a href=\"/p/" + std::to_string(i) +
                "\">link</a><img src=i.png alt=\"图\"></div>\n";
    }
    return html + "</body></html>";
}

void run_case(const std::string& name) {
    if (name == "html_2mb_parse") {
        static const std::string body = page_2mb();
        qm::examine_page(qm::WebResponse{"https://example.com/", 200, "text/html", body});
        return;
    }
    qm::read_document(cases().at(name));
}

void BM_Read(benchmark::State& state, const std::string& name) {
    run_case(name);  // warm: files made, engines loaded
    for (auto _ : state) {
        run_case(name);
    }
    state.counters["file_MB"] =
        name == "html_2mb_parse" ? 2.0 : static_cast<double>(fs::file_size(cases().at(name))) / 1e6;
}

void BM_CheckOverLoopback(benchmark::State& state) {
    const std::string body = page_2mb();
    httplib::Server server;
    server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "text/html; charset=utf-8");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) {
        std::this_thread::yield();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
    for (auto _ : state) {
        benchmark::DoNotOptimize(qm::check_webpage(url));
    }
    server.stop();
    thread.join();
}

// Peak resident memory of one run of `name` in a fresh process, in MB.
double peak_mb(const char* self, const std::string& name) {
    const char* argv[] = {self, "--peak", name.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self, nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        return -1;
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--peak") {
        run_case(argv[2]);
        return 0;
    }
    const std::vector<std::string> names = {"pdf_300_pages", "xlsx_at_limit", "xlsx_200mb_sheet",
                                            "ocr_a4_screenshot", "html_2mb_parse"};
    for (const std::string& name : names) {
        benchmark::RegisterBenchmark(("BM_Read/" + name).c_str(), BM_Read, name)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("BM_CheckOverLoopback/html_2mb", BM_CheckOverLoopback)
        ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    cases();  // the files exist before any child process reads them

    struct Timing : benchmark::ConsoleReporter {
        std::map<std::string, double> ms;
        void ReportRuns(const std::vector<Run>& runs) override {
            for (const Run& run : runs) {
                ms[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
            ConsoleReporter::ReportRuns(runs);
        }
    } reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::map<std::string, double> peaks;
    std::printf("\npeak resident memory of one run in its own process:\n");
    for (const std::string& name : names) {
        peaks[name] = peak_mb(argv[0], name);
        std::printf("  %-20s %8.1f MB\n", name.c_str(), peaks[name]);
    }
    const double t_big = reporter.ms["BM_Read/xlsx_200mb_sheet"];
    const double t_limit = reporter.ms["BM_Read/xlsx_at_limit"];
    if (t_limit > 0) {
        std::printf("\n200 MB sheet vs sheet at the limit: time %.2fx, peak memory %.2fx\n",
                    t_big / t_limit, peaks["xlsx_200mb_sheet"] / peaks["xlsx_at_limit"]);
    }
    std::error_code ec;
    fs::remove_all(scratch(), ec);
    return 0;
}
