#pragma once

// Dialogs that run a piece of work on Qt's shared thread pool and take its result or failure
// back on the window thread. A result never reaches a dialog that is gone: the dialog is the
// context of every delivery, so deleting it drops whatever is still on its way.

#include <any>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <type_traits>
#include <utility>

#include <QDialog>
#include <QObject>
#include <QRunnable>
#include <QString>

namespace qm::app {

// Made on the window thread with its worker; emitted from the pool thread.
class WorkerSignals : public QObject {
    Q_OBJECT

  signals:
    void result(const std::any& value);
    void error(const QString& message);
    // Always, after result or error.
    void finished();
};

class Worker : public QRunnable {
  public:
    using Callback = std::function<std::any()>;

    explicit Worker(Callback callback);
    ~Worker() override;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Calls the work; never lets an exception out into the pool.
    void run() override;

    WorkerSignals& worker_signals() const { return *signals_; }

  private:
    struct DeleteLater {
        void operator()(WorkerSignals* object) const;
    };

    Callback callback_;
    // The last owner of a worker may be a pool thread; the signal object is then removed on
    // the window thread it belongs to.
    std::unique_ptr<WorkerSignals, DeleteLater> signals_;
};

class AsyncDialog : public QDialog {
    Q_OBJECT

  public:
    using ErrorHandler = std::function<void(const QString& message)>;
    using FinishedHandler = std::function<void()>;

    explicit AsyncDialog(QWidget* parent = nullptr);
    ~AsyncDialog() override;

    // Runs `work` on a pool thread and returns at once. On the window thread afterwards:
    // `on_result` with what it returned (nothing for void work) or `on_error` with the
    // failure's message (without one: show_error, while the dialog is still open), then
    // `on_finished`. The work must not touch widgets; read what it needs from them before.
    template <typename Work, typename OnResult>
    void run_async(Work work, OnResult on_result, ErrorHandler on_error = {},
                   FinishedHandler on_finished = {}) {
        using Result = std::invoke_result_t<Work&>;
        Worker::Callback callback;
        std::function<void(const std::any&)> deliver;
        if constexpr (std::is_void_v<Result>) {
            callback = [work = std::move(work)]() mutable -> std::any {
                work();
                return {};
            };
            deliver = [on_result = std::move(on_result)](const std::any&) mutable { on_result(); };
        } else {
            callback = [work = std::move(work)]() mutable -> std::any { return std::any(work()); };
            deliver = [on_result = std::move(on_result)](const std::any& value) mutable {
                on_result(std::any_cast<const Result&>(value));
            };
        }
        start_worker(std::move(callback), std::move(deliver), std::move(on_error),
                     std::move(on_finished));
    }

    // A warning box "暂时无法完成" with the message.
    void show_error(const QString& message);

    // Calls started and not yet finished.
    std::size_t running_calls() const { return _workers.size(); }

    // Deletes the dialog once its last running call has finished (soon, when none runs), so
    // that work begun before the dialog was closed still ends in its handlers.
    void delete_when_idle();

  private:
    void start_worker(Worker::Callback callback, std::function<void(const std::any&)> on_result,
                      ErrorHandler on_error, FinishedHandler on_finished);

    std::map<const Worker*, std::shared_ptr<Worker>> _workers;
    bool delete_when_idle_ = false;
};

}  // namespace qm::app
