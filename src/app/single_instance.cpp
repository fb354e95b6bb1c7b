#include "app/single_instance.h"

#include <algorithm>
#include <cstdio>

#include <QByteArray>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>

namespace qm::app {
namespace {

// A request is one short line; anything longer is not ours.
constexpr qint64 MAX_REQUEST_BYTES = 64;
// A connection that has not said what it wants by then is dropped.
constexpr std::chrono::milliseconds CONNECTION_LIMIT{5000};
// Between two attempts to reach a copy that holds the lock but does not listen yet.
constexpr std::chrono::milliseconds RETRY_PAUSE{100};
// Longest socket path that fits every system's address structure, with room to spare.
constexpr qsizetype MAX_SOCKET_PATH = 100;

// Unique per data folder, so each user (and each test profile) has a socket of its own.
QString server_name_for(const QString& lock_path) {
    const QByteArray digest =
        QCryptographicHash::hash(lock_path.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    const QString name = QStringLiteral("quenmoral-ai-") + QString::fromLatin1(digest);
#ifndef _WIN32
    // The user's own runtime folder when there is one: the temporary folder is shared with
    // every other user of the machine.
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime) && QFileInfo(runtime).isDir()) {
        const QString path = QDir(runtime).filePath(name);
        if (path.toUtf8().size() <= MAX_SOCKET_PATH) {
            return path;
        }
    }
#endif
    return name;
}

int remaining_ms(const QDeadlineTimer& deadline) {
    return static_cast<int>(std::max<qint64>(1, deadline.remainingTime()));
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

SingleInstance::~SingleInstance() = default;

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
        if (ask_running_copy(std::chrono::milliseconds(remaining_ms(deadline)))) {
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
    // The lock is ours, so a socket that is still there was left by a copy that was killed.
    QLocalServer::removeServer(server_name_);
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(server_name_)) {
        // The window still works; only a later start cannot reach it.
        std::fprintf(stderr, "quenmoral-ai: cannot listen on %s: %s\n", qPrintable(server_name_),
                     qPrintable(server_.errorString()));
        return;
    }
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::accept_connections);
}

void SingleInstance::accept_connections() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(CONNECTION_LIMIT, socket, [socket] {
            socket->abort();
            socket->deleteLater();
        });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > MAX_REQUEST_BYTES) {
                    socket->abort();
                    socket->deleteLater();
                }
                return;
            }
            const QByteArray line = socket->readLine(MAX_REQUEST_BYTES + 1);
            if (line == ACTIVATE_REQUEST) {
                emit activation_requested();
                socket->write(ACTIVATE_REPLY);
            }
            // Written data still goes out before the connection closes.
            socket->disconnectFromServer();
        });
    }
}

bool SingleInstance::ask_running_copy(std::chrono::milliseconds timeout) {
    const QDeadlineTimer deadline(timeout);
    QLocalSocket socket;
    socket.connectToServer(server_name_);
    if (!socket.waitForConnected(remaining_ms(deadline))) {
        return false;
    }
    socket.write(ACTIVATE_REQUEST);
    if (!socket.waitForBytesWritten(remaining_ms(deadline))) {
        return false;
    }
    QByteArray reply;
    while (!reply.contains('\n') && reply.size() <= MAX_REQUEST_BYTES) {
        if (!socket.bytesAvailable() && !socket.waitForReadyRead(remaining_ms(deadline))) {
            return false;
        }
        reply += socket.read(MAX_REQUEST_BYTES);
    }
    return reply == ACTIVATE_REPLY;
}

}  // namespace qm::app
