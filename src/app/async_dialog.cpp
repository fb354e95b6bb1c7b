#include "app/async_dialog.h"

#include <exception>

#include <QThreadPool>

#include "app/desktop_dialogs.h"

namespace qm::app {

void Worker::DeleteLater::operator()(WorkerSignals* object) const {
    object->deleteLater();
}

Worker::Worker(Callback callback) : callback_(std::move(callback)), signals_(new WorkerSignals) {
    // The dialog owns its workers; the pool only borrows them.
    setAutoDelete(false);
}

Worker::~Worker() = default;

void Worker::run() {
    try {
        std::any value = callback_();
        emit signals_->result(value);
    } catch (const std::exception& failure) {
        emit signals_->error(QString::fromUtf8(failure.what()));
    } catch (...) {
        emit signals_->error(QStringLiteral("发生未知错误，请稍后重试"));
    }
    emit signals_->finished();
}

AsyncDialog::AsyncDialog(QWidget* parent) : QDialog(parent) {}

AsyncDialog::~AsyncDialog() {
    // Calls still running finish on their own; nothing of theirs reaches this dialog again.
    for (const auto& [key, worker] : _workers) {
        worker->worker_signals().disconnect(this);
    }
}

void AsyncDialog::show_error(const QString& message) {
    show_message(this, MessageKind::Warning, QStringLiteral("暂时无法完成"), message);
}

void AsyncDialog::delete_when_idle() {
    delete_when_idle_ = true;
    if (_workers.empty()) {
        deleteLater();
    }
}

void AsyncDialog::start_worker(Worker::Callback callback,
                               std::function<void(const std::any&)> on_result,
                               ErrorHandler on_error, FinishedHandler on_finished) {
    auto worker = std::make_shared<Worker>(std::move(callback));
    const Worker* key = worker.get();
    _workers.emplace(key, worker);

    WorkerSignals* emitter = &worker->worker_signals();
    // The dialog is the context of each connection: deliveries run on its thread, in the
    // order emitted, and end with it.
    connect(emitter, &WorkerSignals::result, this, std::move(on_result), Qt::QueuedConnection);
    if (on_error) {
        connect(emitter, &WorkerSignals::error, this, std::move(on_error), Qt::QueuedConnection);
    } else {
        // A failure that arrives after the dialog was closed has nothing left to show it on.
        connect(
            emitter, &WorkerSignals::error, this,
            [this](const QString& message) {
                if (isVisible()) {
                    show_error(message);
                }
            },
            Qt::QueuedConnection);
    }
    connect(
        emitter, &WorkerSignals::finished, this,
        [this, key, on_finished = std::move(on_finished)] {
            _workers.erase(key);
            if (on_finished) {
                on_finished();
            }
            if (delete_when_idle_ && _workers.empty()) {
                deleteLater();
            }
        },
        Qt::QueuedConnection);

    // The pool's share keeps the worker alive while it runs, also after the dialog is gone.
    QThreadPool::globalInstance()->start([worker = std::move(worker)] { worker->run(); });
}

}  // namespace qm::app
