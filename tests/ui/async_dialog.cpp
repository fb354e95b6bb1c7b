// The dialog framework: work on the shared pool, results and failures back on the window
// thread in order, and nothing at all for a dialog that is gone.

#include <QMessageBox>
#include <QPointer>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "app/async_dialog.h"
#include "support/ui_support.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

// Gates whose wait ran out: the work went on before the test let it, so what the test saw
// proves nothing. Checked after every test.
std::atomic<int> gate_timeouts{0};

// Holds work on the pool until the test lets it go (bounded, so a failing test never hangs).
class Gate {
  public:
    // Once open, every current waiter and every later wait returns at once.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Waits at most 10 seconds. A time-out is counted in gate_timeouts, which cleanup requires to
    // be zero.
    bool wait() {
        std::unique_lock lock(mutex_);
        const bool opened = changed_.wait_for(lock, 10s, [this] { return open_; });
        if (!opened) {
            ++gate_timeouts;
        }
        return opened;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// What the handlers saw. Lives outside the dialog, so it can be read after the dialog is gone.
struct Calls {
    std::vector<QString> events;
    // Parallel to events: entry i tells whether events[i] was recorded on qApp's thread.
    std::vector<bool> on_window_thread;

    void record(const QString& event) {
        events.push_back(event);
        on_window_thread.push_back(QThread::currentThread() == qApp->thread());
    }
};

// A dialog with members of its own that the handlers touch, as real dialogs do.
class ProbeDialog : public app::AsyncDialog {
  public:
    // Members the handlers write, so a handler running after deletion touches freed memory.
    QString last_value;
    int handled = 0;
};

// Every test ends here, so no work still on the pool outlives the locals it captured.
void wait_for_pool() {
    QVERIFY(QThreadPool::globalInstance()->waitForDone(20000));
}

}  // namespace

class AsyncDialogTest : public QObject {
    Q_OBJECT

    std::unique_ptr<test::MessageBoxes> boxes;

  private slots:
    // Each test gets fresh box recording and a zero time-out count.
    void init() {
        gate_timeouts = 0;
        boxes = std::make_unique<test::MessageBoxes>();
    }
    void cleanup() {
        // The pool is drained before the box recorder goes, so late work cannot show a box nobody
        // records.
        wait_for_pool();
        boxes.reset();
        QCOMPARE(gate_timeouts.load(), 0);
    }

    // Work runs off the window thread; the result and then finished arrive on it, and
    // running_calls counts the call until then.
    void resultReturnsOnTheWindowThreadBeforeFinished() {
        ProbeDialog dialog;
        dialog.show();
        Calls calls;
        std::atomic<bool> worked_off_window{false};
        dialog.run_async(
            [&] {
                worked_off_window = QThread::currentThread() != qApp->thread();
                return std::string("值 42");
            },
            [&](const std::string& value) {
                calls.record(QStringLiteral("result ") + QString::fromStdString(value));
            },
            [&](const QString& message) { calls.record(QStringLiteral("error ") + message); },
            [&] { calls.record(QStringLiteral("finished")); });
        // Nothing is delivered inside run_async itself.
        QVERIFY(calls.events.empty());
        QCOMPARE(dialog.running_calls(), std::size_t(1));

        QVERIFY(test::wait_until([&] { return calls.events.size() == 2; }));
        QVERIFY(worked_off_window);
        QCOMPARE(calls.events, (std::vector<QString>{QStringLiteral("result 值 42"),
                                                     QStringLiteral("finished")}));
        QCOMPARE(calls.on_window_thread, (std::vector<bool>{true, true}));
        QCOMPARE(dialog.running_calls(), std::size_t(0));
        QVERIFY(boxes->boxes().empty());
    }

    void workWithoutAValueStillReportsResult() {
        ProbeDialog dialog;
        Calls calls;
        std::atomic<int> ran{0};
        // The overload for work returning void: the result handler takes no argument, and {}
        // leaves out the error handler.
        dialog.run_async([&] { ++ran; }, [&] { calls.record(QStringLiteral("result")); }, {},
                         [&] { calls.record(QStringLiteral("finished")); });
        QVERIFY(test::wait_until([&] { return calls.events.size() == 2; }));
        QCOMPARE(ran.load(), 1);
        QCOMPARE(calls.events,
                 (std::vector<QString>{QStringLiteral("result"), QStringLiteral("finished")}));
    }

    // Kind 0 throws std::runtime_error, 1 std::invalid_argument, 2 the int 7; the row gives the
    // box text expected for each.
    void failureWithoutAHandlerShowsTheBoxThenFinished_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("runtime error") << 0 << QStringLiteral("API 连接失败：服务繁忙");
        QTest::newRow("invalid argument") << 1 << QStringLiteral("请先选择 Codex 模型");
        QTest::newRow("not an exception class") << 2 << QStringLiteral("发生未知错误，请稍后重试");
    }

    // With no error handler a failure shows one warning box titled 暂时无法完成, and finished runs after
    // it, with no result handler call.
    void failureWithoutAHandlerShowsTheBoxThenFinished() {
        QFETCH(int, kind);
        QFETCH(QString, message);
        ProbeDialog dialog;
        dialog.show();
        Calls calls;
        dialog.run_async(
            [kind]() -> int {
                if (kind == 0) {
                    throw std::runtime_error("API 连接失败：服务繁忙");
                }
                if (kind == 1) {
                    throw std::invalid_argument("请先选择 Codex 模型");
                }
                throw 7;
            },
            [&](int) { calls.record(QStringLiteral("result")); }, {},
            [&] {
                // The box is already there when the caller's buttons come back.
                calls.record(QStringLiteral("finished after %1 box").arg(boxes->boxes().size()));
            });
        QVERIFY(test::wait_until([&] { return !calls.events.empty(); }));
        QCOMPARE(calls.events, (std::vector<QString>{QStringLiteral("finished after 1 box")}));
        QCOMPARE(boxes->boxes().size(), std::size_t(1));
        const test::RecordedBox& box = boxes->boxes()[0];
        QCOMPARE(box.title, QStringLiteral("暂时无法完成"));
        QCOMPARE(box.text, message);
        QCOMPARE(box.icon, int(QMessageBox::Warning));
    }

    // With an error handler the exception text goes to it, then finished, and no box is shown.
    void failureWithAHandlerGoesOnlyThere() {
        ProbeDialog dialog;
        dialog.show();
        Calls calls;
        dialog.run_async([]() -> int { throw std::runtime_error("断开了"); },
                         [&](int) { calls.record(QStringLiteral("result")); },
                         [&](const QString& message) { calls.record(message); },
                         [&] { calls.record(QStringLiteral("finished")); });
        QVERIFY(test::wait_until([&] { return calls.events.size() == 2; }));
        QCOMPARE(calls.events,
                 (std::vector<QString>{QStringLiteral("断开了"), QStringLiteral("finished")}));
        QVERIFY(boxes->boxes().empty());
    }

    void callsRunSideBySideAndEachGetsItsOwnResult() {
        ProbeDialog dialog;
        std::atomic<int> started{0};
        Gate both_started;
        Gate release_first;
        std::vector<int> results;
        int finished = 0;
        // Two calls run at once: call 1 waits for release_first, so call 2's result and finished
        // are delivered first, giving results {2, 1}.
        for (int call = 1; call <= 2; ++call) {
            dialog.run_async(
                [&, call] {
                    // Whichever call arrives second opens both_started, so the test knows both
                    // have started.
                    if (++started == 2) {
                        both_started.open();
                    }
                    // The second call finishes while the first still waits.
                    if (call == 1) {
                        release_first.wait();
                    }
                    return call;
                },
                [&](int value) { results.push_back(value); }, {}, [&] { ++finished; });
        }
        // This wait blocks the window thread, so no delivery happens until wait_until runs.
        QVERIFY(both_started.wait());
        QVERIFY(test::wait_until([&] { return finished == 1; }));
        QCOMPARE(results, std::vector<int>{2});
        QCOMPARE(dialog.running_calls(), std::size_t(1));
        release_first.open();
        QVERIFY(test::wait_until([&] { return finished == 2; }));
        QCOMPARE(results, (std::vector<int>{2, 1}));
        QCOMPARE(dialog.running_calls(), std::size_t(0));
    }

    void aClosedDialogStillGetsItsResult() {
        auto dialog = std::make_unique<ProbeDialog>();
        dialog->show();
        Gate gate;
        Calls calls;
        dialog->run_async(
            [&] {
                gate.wait();
                return QStringLiteral("晚到的结果");
            },
            [&, d = dialog.get()](const QString& value) {
                d->last_value = value;
                calls.record(QStringLiteral("result"));
            },
            {}, [&] { calls.record(QStringLiteral("finished")); });
        // reject only hides the dialog; it stays alive, so its result handler still runs and sets
        // last_value.
        dialog->reject();
        QVERIFY(!dialog->isVisible());
        gate.open();
        QVERIFY(test::wait_until([&] { return calls.events.size() == 2; }));
        QCOMPARE(dialog->last_value, QStringLiteral("晚到的结果"));
    }

    // A failure arriving after reject shows no box, though finished still runs.
    void aLateFailureOfAClosedDialogShowsNoBox() {
        ProbeDialog dialog;
        dialog.show();
        Gate gate;
        bool finished = false;
        dialog.run_async(
            [&]() -> int {
                gate.wait();
                throw std::runtime_error("无法连接 API 地址，请检查网络和地址");
            },
            [](int) {}, {}, [&] { finished = true; });
        dialog.reject();
        gate.open();
        QVERIFY(test::wait_until([&] { return finished; }));
        QVERIFY(boxes->boxes().empty());
    }

    // The dialog is deleted while its work runs, or after the work has ended but before its
    // results were delivered. Either way no handler runs: they would touch the dead dialog's
    // members (which the address sanitizer build reports) and record a call.
    void aDeletedDialogGetsNothing_data() {
        QTest::addColumn<bool>("deleteWhileRunning");
        QTest::addColumn<bool>("fails");
        QTest::newRow("deleted while running") << true << false;
        QTest::newRow("deleted while running, failing") << true << true;
        QTest::newRow("deleted with results queued") << false << false;
        QTest::newRow("deleted with a failure queued") << false << true;
    }

    // Three calls each capture the raw dialog pointer; after delete any handler that ran would
    // write freed memory and record an event.
    void aDeletedDialogGetsNothing() {
        QFETCH(bool, deleteWhileRunning);
        QFETCH(bool, fails);
        auto* dialog = new ProbeDialog;
        dialog->show();
        // QPointer turns null when the dialog is destroyed, proving the delete happened.
        QPointer<ProbeDialog> watch(dialog);
        Gate gate;
        std::atomic<bool> work_ended{false};
        Calls calls;
        for (int call = 0; call < 3; ++call) {
            dialog->run_async(
                [&, fails] {
                    gate.wait();
                    work_ended = true;
                    if (fails) {
                        throw std::runtime_error("失败");
                    }
                    // A 4096-character string gives the result a heap buffer, so a delivery that
                    // used freed memory shows up under the address sanitizer.
                    return std::string(4096, 'x');
                },
                [&, dialog](const std::string& value) {
                    dialog->last_value = QString::fromStdString(value);
                    calls.record(QStringLiteral("result"));
                },
                {},
                [&, dialog] {
                    ++dialog->handled;
                    calls.record(QStringLiteral("finished"));
                });
        }
        // Either the dialog dies before the work is released, or after all work has ended with the
        // deliveries still pending.
        if (deleteWhileRunning) {
            delete dialog;
            gate.open();
            wait_for_pool();
        } else {
            gate.open();
            // Every call has emitted; the deliveries wait in the window thread's queue.
            wait_for_pool();
            // The test thread has not returned to the event loop, so no handler has run yet.
            QVERIFY(calls.events.empty());
            delete dialog;
        }
        QVERIFY(work_ended);
        QVERIFY(watch.isNull());
        // Every delivery was queued before the pool ended; they have all been handled now.
        QVERIFY(test::event_loop_passed());
        QVERIFY(calls.events.empty());
        QVERIFY(boxes->boxes().empty());
    }

    void deleteWhenIdleWaitsForTheLastCall() {
        auto* dialog = new ProbeDialog;
        QPointer<ProbeDialog> watch(dialog);
        Gate gate;
        bool result_seen = false;
        dialog->run_async(
            [&] {
                gate.wait();
                return 1;
            },
            [&, dialog](int) {
                ++dialog->handled;
                result_seen = true;
            });
        // One call is still running, so the dialog must outlive at least one event-loop pass and
        // be deleted only after its result is handled.
        dialog->delete_when_idle();
        // A deletion asked for now would have happened by the time the marker has run.
        QVERIFY(test::event_loop_passed());
        QVERIFY(!watch.isNull());
        gate.open();
        QVERIFY(test::wait_until([&] { return watch.isNull(); }));
        QVERIFY(result_seen);
    }

    // With no call running, delete_when_idle deletes the dialog within five seconds.
    void deleteWhenIdleWithNothingRunningDeletesSoon() {
        auto* dialog = new ProbeDialog;
        QPointer<ProbeDialog> watch(dialog);
        dialog->delete_when_idle();
        QVERIFY(test::wait_until([&] { return watch.isNull(); }, 5s));
    }
};

}  // namespace qm

// The .moc include after this macro supplies the meta-object code for AsyncDialogTest, a Q_OBJECT
// class declared in this source file.
QM_UI_TEST_MAIN(qm::AsyncDialogTest)
#include "async_dialog.moc"
