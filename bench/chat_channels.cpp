// The desktop chat channels' work per cycle, on a desktop of the benchmark's own (Xvfb with the
// accessibility bus) and the fake chat window:
//   - one WeChat read: capture the window, crop the message pane, OCR it (Tesseract);
//   - one QQ accessibility walk of the window's text elements (AT-SPI);
//   - loading the OCR engine's language data, and the memory it then holds.
// Figures are reported, never asserted.
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "core/channels.h"
#include "platform/chat_desktop.h"
#include "platform/ocr.h"
#include "support/desktop_session.h"

namespace {

using qm::test::DesktopSession;
using qm::test::FakeChatProgram;

// Resident memory of this process in kB.
long resident_kb() {
    // Scans /proc/self/status token by token. VmRSS: is followed by the figure in kB, and 0 comes
    // back when the key is absent.
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            return value;
        }
        // Skips the rest of any line whose first token is some other key.
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

// Adds six messages mixing Chinese text, names, a size and a date, then calls sync() before the
// window is read.
void fill(FakeChatProgram& window) {
    for (const char* text :
         {"今天先不做", "Quenmoral 修复测试", "QuenmoralAI：收到 Quenmoral 修复测试", "12.5 MB",
          "2024/05/01 12:30", "Quenmoral 查看状态"}) {
        window.add_message(text);
    }
    window.sync();
}

qm::platform::DesktopWindow find(qm::platform::ChatDesktop& desktop, const char* title) {
    // Up to 200 lookups back to back, with no wait between them, so a window that is not found at
    // once still gets picked up; it throws if every lookup misses.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (auto window = desktop.windows->find_window(title)) {
            return *window;
        }
    }
    throw std::runtime_error("the fake window did not show");
}

// Runs once. Resident memory before and after making an engine and reading one crop gives what
// loading the language data holds; the engine is dropped at the end of the iteration.
void BM_OcrEngineLoad(benchmark::State& state) {
    FakeChatProgram wechat(DesktopSession::shared(), "wechat", "文件传输助手", "wechat");
    fill(wechat);
    auto desktop = qm::platform::system_chat_desktop();
    const auto window = find(desktop, "文件传输助手");
    const auto crop = qm::crop_wechat_capture(desktop.capture->capture(window));
    long held_kb = 0;
    for (auto _ : state) {
        const long before = resident_kb();
        auto engine = qm::readers::make_ocr_engine();
        benchmark::DoNotOptimize(engine->recognize(crop));
        held_kb = resident_kb() - before;
    }
    // kB divided by 1024 gives MB, so 40960 kB held reports 40.
    state.counters["engine_MB"] = static_cast<double>(held_kb) / 1024.0;
}
BENCHMARK(BM_OcrEngineLoad)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_WeChatCycle(benchmark::State& state) {
    FakeChatProgram wechat(DesktopSession::shared(), "wechat", "文件传输助手", "wechat");
    fill(wechat);
    auto desktop = qm::platform::system_chat_desktop();
    auto engine = qm::readers::make_ocr_engine();
    const auto window = find(desktop, "文件传输助手");
    // A first read outside the loop, so the engine's loading is not part of the timed cycle.
    engine->recognize(qm::crop_wechat_capture(desktop.capture->capture(window)));  // loaded
    std::optional<std::string> newest;
    for (auto _ : state) {
        newest = qm::newest_wechat_command(
            engine->recognize(qm::crop_wechat_capture(desktop.capture->capture(window))));
    }
    // The label shows the command read in the last iteration, or a placeholder when none was
    // found.
    state.SetLabel(newest.value_or("(nothing read)"));
}
BENCHMARK(BM_WeChatCycle)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_WeChatCapture(benchmark::State& state) {
    FakeChatProgram wechat(DesktopSession::shared(), "wechat", "文件传输助手", "wechat");
    fill(wechat);
    auto desktop = qm::platform::system_chat_desktop();
    const auto window = find(desktop, "文件传输助手");
    for (auto _ : state) {
        benchmark::DoNotOptimize(qm::crop_wechat_capture(desktop.capture->capture(window)));
    }
}
BENCHMARK(BM_WeChatCapture)->Unit(benchmark::kMillisecond);

void BM_QQAccessibilityWalk(benchmark::State& state) {
    FakeChatProgram qq(DesktopSession::shared(), "qq", "我的手机", "qq");
    fill(qq);
    auto desktop = qm::platform::system_chat_desktop();
    const auto window = find(desktop, "我的手机");
    std::size_t elements = 0;
    for (auto _ : state) {
        // Only the element count from the last walk is kept, and it is reported as a counter.
        elements = desktop.accessibility->text_elements(window).size();
    }
    state.counters["elements"] = static_cast<double>(elements);
}
BENCHMARK(BM_QQAccessibilityWalk)->Unit(benchmark::kMillisecond);

void BM_WindowLookup(benchmark::State& state) {
    // No messages are added: only finding the window by title is timed, after find() has waited
    // for the window to appear.
    FakeChatProgram qq(DesktopSession::shared(), "qq", "我的手机", "qq");
    auto desktop = qm::platform::system_chat_desktop();
    find(desktop, "我的手机");
    for (auto _ : state) {
        benchmark::DoNotOptimize(desktop.windows->find_window("我的手机"));
    }
}
BENCHMARK(BM_WindowLookup)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
