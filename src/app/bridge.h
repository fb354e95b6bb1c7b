#pragma once

// The only way from a background thread onto the window thread: threads emit, Qt delivers
// queued to the slots on the window thread (a direct call when the emitter is that thread).

#include <QObject>
#include <QString>
#include <QVariantMap>

#include "core/codex_service.h"

Q_DECLARE_METATYPE(qm::Task)

namespace qm::app {

class Bridge : public QObject {
    Q_OBJECT

  public:
    explicit Bridge(QObject* parent = nullptr) : QObject(parent) {
        qRegisterMetaType<qm::Task>("qm::Task");
    }

  signals:
    void log_signal(const QString& level, const QString& message, const QString& channel);
    void task_signal(const qm::Task& task);
    // Result of a runtime action: {"ok": bool, "message": text}.
    void runtime_signal(const QVariantMap& result);
    // Result of the client-configuration request of the update check.
    void update_signal(const QVariantMap& result);
    // The phone gateway drew a new pairing code; its state is read anew.
    void remote_signal();
};

}  // namespace qm::app
