#pragma once

// The runtime strip of the main window: which Codex runtime and model are in use, their
// state, and restarting or stopping the runtime off the window thread.

#include <array>
#include <mutex>
#include <string>
#include <string_view>

#include <QVariantMap>

namespace qm::app {

class Bridge;

// The models offered by the model selector, in its order, after "默认模型".
inline constexpr std::array<std::string_view, 5> MODELS{
    "gpt-5.6-terra", "gpt-5.6-sol", "gpt-5.5-fast", "gpt-5.5", "gpt-5.4-fast",
};

inline constexpr const char* DEFAULT_MODEL_LABEL = "默认模型";
inline constexpr const char* DETAIL_SEPARATOR = " · ";
inline constexpr int STATUS_INTERVAL_MS = 5000;

inline constexpr const char* RUNTIME_ACTION_RESTART = "restart";
inline constexpr const char* RUNTIME_ACTION_STOP = "stop";
inline constexpr const char* RUNTIME_ACTION_THREAD = "runtime-action";

// What the detail line shows of a project folder: its last component, or the whole path when
// that is empty (a drive root, "/").
std::string workspace_display_name(std::string_view workspace);

// The runtime-action thread's way back to the window. The thread may outlive the window, so
// it holds this by shared pointer; once the window closes it, results are dropped.
class RuntimeActionMailbox {
  public:
    explicit RuntimeActionMailbox(Bridge* bridge) : bridge_(bridge) {}
    ~RuntimeActionMailbox() = default;
    RuntimeActionMailbox(const RuntimeActionMailbox&) = delete;
    RuntimeActionMailbox& operator=(const RuntimeActionMailbox&) = delete;

    // Any thread: emits runtime_signal unless the window is gone.
    void deliver(const QVariantMap& result);
    // Window thread, before the bridge goes away; waits for a delivery under way.
    void close();

  private:
    std::mutex mutex_;
    Bridge* bridge_;
};

}  // namespace qm::app
