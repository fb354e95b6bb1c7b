#pragma once

// One running copy of the program per user. The first start holds a lock file in the data
// folder and listens on a local socket (a named pipe on Windows); a later start asks that copy
// to bring its window to the front and ends, so there are never two task queues, two tray
// icons or two writers of the same settings and audit log.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <QLockFile>
#include <QObject>
#include <QString>

namespace qm::platform {
class LocalConnection;
class LocalListener;
}  // namespace qm::platform

namespace qm::app {

inline constexpr const char* INSTANCE_LOCK_FILE = "quenmoral-ai.lock";
// What a later start sends, and what the running copy answers once it has acted on it.
inline constexpr const char* ACTIVATE_REQUEST = "show\n";
inline constexpr const char* ACTIVATE_REPLY = "ok\n";
// How long a later start waits for the running copy, which may itself still be starting.
inline constexpr std::chrono::milliseconds HANDOVER_TIMEOUT{15000};

class SingleInstance : public QObject {
    Q_OBJECT

  public:
    enum class Start {
        first,        // this process runs the program (also when no lock can be made at all)
        handed_over,  // the running copy has shown its window; this process should end
        no_answer,    // a copy holds the lock but never answered
    };

    // `data_dir`: the program's data folder, where the lock file lives.
    explicit SingleInstance(const QString& data_dir, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock, or hands over to the copy that holds it. A lock left by a copy that no
    // longer runs (killed, crashed) is taken over.
    Start start(std::chrono::milliseconds timeout = HANDOVER_TIMEOUT);

    const QString& lock_path() const { return lock_path_; }
    // The local endpoint's name (platform/local_channel.h).
    const std::string& server_name() const { return server_name_; }

  signals:
    // A later start asked for the window; it waits for the answer that follows this signal.
    void activation_requested();

  private:
    void listen();
    // The listener's thread: one connection at a time, each bounded in size and time.
    void serve();
    void answer(platform::LocalConnection& connection);
    // One attempt to reach the running copy; true once it answered.
    bool ask_running_copy(std::chrono::milliseconds timeout);

    QString lock_path_;
    std::string server_name_;
    QLockFile lock_;
    std::unique_ptr<platform::LocalListener> listener_;
    std::thread thread_;
    // The window thread's side of a request: how many it has acted on, and the end.
    std::mutex mutex_;
    std::condition_variable acted_;
    unsigned long long activations_ = 0;
    bool stopping_ = false;
};

}  // namespace qm::app
