// From a click on "运行任务" to the new task's row on screen, in the real window (offscreen
// platform, a fresh profile). Per click:
//   - handler: until the click's handler returned to the event loop;
//   - row: until the recent-task list first painted a frame that shows the new task (the
//     iteration's time);
//   - waiting_shown: 1 when that first frame showed the row as "等待中", 0 when the row was
//     already further on (the user never saw it queued).
// Codex: Arg 0 none installed (the task fails at once, three changes in a row); Arg 1 the
// pinned Codex CLI (tests/peers) against a Responses endpoint on 127.0.0.1.
// Floor: BM_PaintFloor, the same list painting a frame after a plain text change, no task.
// Figures are reported, never asserted.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include <chrono>
#include <memory>
#include <optional>

#include "app/main_window.h"
#include "app/task_panel.h"
#include "platform/process.h"
#include "support/fake_responses_server.h"
#include "support/test_env.h"
#include "support/ui_support.h"

namespace {

using namespace std::chrono_literals;

// Times the first paint of the list's viewport after it is armed, and what row 0 said then.
class PaintClock : public QObject {
  public:
    explicit PaintClock(QListWidget* list) : list_(list) {
        list_->viewport()->installEventFilter(this);
    }
    ~PaintClock() override {
        qApp->removeEventFilter(this);
        if (list_) {
            list_->viewport()->removeEventFilter(this);
        }
    }
    PaintClock(const PaintClock&) = delete;
    PaintClock& operator=(const PaintClock&) = delete;

    void arm(const QString& prompt) {
        prompt_ = prompt;
        painted_.reset();
        deliveries_ = 0;
        qApp->installEventFilter(this);
        timer_.start();
    }
    // Queued signal deliveries the window thread handled between the click and the paint.
    int deliveries() const { return deliveries_; }
    const std::optional<QString>& painted() const { return painted_; }
    double painted_ms() const { return painted_ms_; }
    double elapsed_ms() const { return static_cast<double>(timer_.nsecsElapsed()) / 1e6; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::MetaCall && !painted_) {
            ++deliveries_;
        }
        if (event->type() == QEvent::Paint && watched == list_->viewport() && !painted_ &&
            list_->count() > 0 && list_->item(0)->text().endsWith(prompt_)) {
            painted_ = list_->item(0)->text();
            painted_ms_ = elapsed_ms();
            qApp->removeEventFilter(this);
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QPointer<QListWidget> list_;
    QString prompt_;
    QElapsedTimer timer_;
    std::optional<QString> painted_;
    double painted_ms_ = 0;
    int deliveries_ = 0;
};

bool task_finished(qm::app::MainWindow& window) {
    const auto tasks = window.service().list_tasks();
    return !tasks.empty() && qm::is_final_status(tasks.front().status);
}

void BM_ClickToRow(benchmark::State& state) {
    const bool with_codex = state.range(0) != 0;
    qm::test::UiProfile profile;
    std::unique_ptr<qm::test::ScopedEnv> path;
    std::unique_ptr<qm::test::ScopedEnv> key;
    std::unique_ptr<qm::test::FakeResponsesServer> server;
    if (with_codex) {
        // The profile emptied PATH; the CLI and Node come from the machine's own.
        path = std::make_unique<qm::test::ScopedEnv>(
            "PATH", qm::test::peers_bin_dir().string() + ":" + profile.original_path());
        if (!qm::platform::find_executable("node") ||
            !std::filesystem::exists(qm::test::peers_bin_dir() / "codex")) {
            state.SkipWithError("the pinned Codex CLI is missing: run `npm ci` in tests/peers");
            return;
        }
        key = std::make_unique<qm::test::ScopedEnv>("QUENMORAL_CODEX_API_KEY", "sk-bench-row");
        server = std::make_unique<qm::test::FakeResponsesServer>();
        server->write_codex_config(profile.codex_home());
    }
    qm::test::MessageBoxes boxes;
    qm::app::MainWindow window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        state.SkipWithError("the window was never exposed");
        return;
    }
    std::filesystem::create_directories(profile.home() / "project");
    window.set_workspace(QString::fromStdString((profile.home() / "project").string()));

    double handler_total = 0;
    double waiting_shown = 0;
    double deliveries = 0;
    int round = 0;
    for (auto _ : state) {
        const QString prompt = QStringLiteral("检查项目 %1").arg(++round);
        PaintClock clock(window.recent_tasks()->list());
        window.task_card()->prompt_edit()->setPlainText(prompt);
        clock.arm(prompt);
        QTest::mouseClick(window.task_card()->run_button(), Qt::LeftButton);
        handler_total += clock.elapsed_ms();
        if (!qm::test::wait_until([&] { return clock.painted().has_value(); }, 60s)) {
            state.SkipWithError("the row was never painted");
            return;
        }
        state.SetIterationTime(clock.painted_ms() / 1000.0);
        deliveries += clock.deliveries();
        if (clock.painted()->startsWith(QString::fromUtf8(qm::STATUS_QUEUED))) {
            waiting_shown += 1;
        }
        // The next click starts from an idle window.
        state.PauseTiming();
        if (!qm::test::wait_until([&] { return task_finished(window); }, 120s)) {
            state.SkipWithError("the task never finished");
            return;
        }
        state.ResumeTiming();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["handler_ms"] = handler_total / n;
    state.counters["waiting_shown"] = waiting_shown / n;
    state.counters["deliveries_before_paint"] = deliveries / n;
    state.SetLabel(with_codex ? "Codex CLI" : "no Codex");
}
BENCHMARK(BM_ClickToRow)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

void BM_PaintFloor(benchmark::State& state) {
    qm::test::UiProfile profile;
    qm::app::MainWindow window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) {
        state.SkipWithError("the window was never exposed");
        return;
    }
    QListWidget* list = window.recent_tasks()->list();
    int round = 0;
    for (auto _ : state) {
        const QString text = QStringLiteral("行 %1").arg(++round);
        PaintClock clock(list);
        clock.arm(text);
        list->item(0)->setText(text);
        if (!qm::test::wait_until([&] { return clock.painted().has_value(); }, 60s)) {
            state.SkipWithError("the row was never painted");
            return;
        }
        state.SetIterationTime(clock.painted_ms() / 1000.0);
    }
}
BENCHMARK(BM_PaintFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
    qm::test::prepare_ui_platform();
    qm::test::UiProfile base_profile;
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
