#include "app/single_instance.h"

#include <algorithm>
#include <cstdio>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QThread>

#include "platform/local_channel.h"
#include "platform/thread_name.h"

namespace qm::app {
namespace {

// A request is one short line; anything longer is not ours.
constexpr std::size_t MAX_REQUEST_BYTES = 64;
// A connection that has not said what it wants by then is dropped; the same bound holds for
// the window's answer and for writing it.
constexpr std::chrono::milliseconds CONNECTION_LIMIT{5000};
// Between two attempts to reach a copy that holds the lock but does not listen yet.
constexpr std::chrono::milliseconds RETRY_PAUSE{100};

// Unique per data folder, so each user (and each test profile) has an endpoint of its own.
std::string server_name_for(const QString& lock_path) {
    const QByteArray digest =
        QCryptographicHash::hash(lock_path.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    return "quenmoral-ai-" + digest.toStdString();
}

std::chrono::milliseconds remaining(const QDeadlineTimer& deadline) {
    return std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime()));
}

}  // namespace

SingleInstance::SingleInstance(const QString& data_dir, QObject* parent)
    : QObject(parent),
      lock_path_(QDir(data_dir).filePath(QString::fromUtf8(INSTANCE_LOCK_FILE))),
      server_name_(server_name_for(lock_path_)),
      lock_(lock_path_) {
    // Only a copy that no longer runs leaves a stale lock; a running copy may hold it for days.
    lock_.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
    if (thread_.joinable()) {
        {
            const std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        acted_.notify_all();
        listener_->interrupt();
        thread_.join();
    }
}

SingleInstance::Start SingleInstance::start(std::chrono::milliseconds timeout) {
    QDir().mkpath(QFileInfo(lock_path_).absolutePath());
    const QDeadlineTimer deadline(timeout);
    for (;;) {
        // Removes a lock whose process is gone before taking it.
        if (lock_.tryLock(0)) {
            listen();
            return Start::first;
        }
        if (lock_.error() != QLockFile::LockFailedError) {
            // No lock can be made in the data folder at all; the program says what is wrong
            // with that folder when it loads its settings.
            std::fprintf(stderr, "quenmoral-ai: cannot create %s\n", qPrintable(lock_path_));
            return Start::first;
        }
        if (ask_running_copy(remaining(deadline))) {
            return Start::handed_over;
        }
        if (deadline.hasExpired()) {
            return Start::no_answer;
        }
        // The copy holding the lock is still starting (not listening yet) or just ending.
        QThread::msleep(static_cast<unsigned long>(
            std::min<qint64>(RETRY_PAUSE.count(), deadline.remainingTime())));
    }
}

void SingleInstance::listen() {
    try {
        // The lock is ours, so an endpoint that is still there was left by a copy that was killed.
        listener_ = platform::listen_local(server_name_);
    } catch (const std::exception& error) {
        // The window still works; only a later start cannot reach it.
        std::fprintf(stderr, "quenmoral-ai: %s\n", error.what());
        return;
    }
    thread_ = std::thread([this] { serve(); });
}

void SingleInstance::serve() {
    platform::set_current_thread_name("single-instance");
    try {
        for (;;) {
            {
                const std::lock_guard guard(mutex_);
                if (stopping_) {
                    return;
                }
            }
            // Long waits: interrupt() ends one at once.
            if (auto connection = listener_->accept(std::chrono::hours(1))) {
                answer(*connection);
            }
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quenmoral-ai: a later start can no longer reach this one: %s\n",
                     error.what());
    }
}

void SingleInstance::answer(platform::LocalConnection& connection) {
    // What reaches the endpoint is outside input: anything but the one request is dropped.
    const platform::LineResult request = connection.read_line(MAX_REQUEST_BYTES, CONNECTION_LIMIT);
    if (request.status != platform::LineRead::line || request.text != ACTIVATE_REQUEST) {
        return;
    }
    std::unique_lock lock(mutex_);
    const unsigned long long wanted = activations_ + 1;
    // The window is the window thread's: the request goes there, and the answer waits until it
    // has been acted on (not sent at all when this object goes first).
    QMetaObject::invokeMethod(
        this,
        [this] {
            emit activation_requested();
            {
                const std::lock_guard guard(mutex_);
                ++activations_;
            }
            acted_.notify_all();
        },
        Qt::QueuedConnection);
    acted_.wait_for(lock, CONNECTION_LIMIT, [&] { return stopping_ || activations_ >= wanted; });
    if (activations_ < wanted) {
        return;
    }
    lock.unlock();
    connection.write(ACTIVATE_REPLY, CONNECTION_LIMIT);
}

bool SingleInstance::ask_running_copy(std::chrono::milliseconds timeout) {
    const QDeadlineTimer deadline(timeout);
    const auto connection = platform::connect_local(server_name_, remaining(deadline));
    if (!connection || !connection->write(ACTIVATE_REQUEST, remaining(deadline))) {
        return false;
    }
    const platform::LineResult reply =
        connection->read_line(MAX_REQUEST_BYTES, remaining(deadline));
    return reply.status == platform::LineRead::line && reply.text == ACTIVATE_REPLY;
}

}  // namespace qm::app
