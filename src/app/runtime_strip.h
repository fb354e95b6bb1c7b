#pragma once

// The runtime strip of the main window: which Codex runtime and model are in use and their
// state, choosing them, and restarting or stopping the runtime off the window thread.

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVariantMap>

#include "core/codex_config.h"
#include "core/runtime_choice.h"

namespace qm::app {

class Bridge;
struct WindowContext;

// The models offered by the model selector, in its order, after "默认模型".
inline constexpr std::array<std::string_view, 5> MODELS{
    "gpt-5.6-terra", "gpt-5.6-sol", "gpt-5.5-fast", "gpt-5.5", "gpt-5.4-fast",
};

inline constexpr const char* DEFAULT_MODEL_LABEL = "默认模型";
inline constexpr const char* DETAIL_SEPARATOR = " · ";
inline constexpr int STATUS_INTERVAL_MS = 5000;
inline constexpr const char* RUNTIME_ACTION_THREAD = "runtime-action";

// What the detail line shows of a project folder: its last component, or the whole path when
// that is empty (a drive root, "/").
std::string workspace_display_name(std::string_view workspace);

class RuntimeStrip : public QFrame {
    Q_OBJECT

  public:
    // `action_running`: a restart or stop started by an earlier strip is still under way.
    RuntimeStrip(WindowContext& context, bool action_running, QWidget* parent = nullptr);

    QComboBox* runtime_selector() const { return runtime_selector_; }
    QLabel* runtime_detail() const { return runtime_detail_; }
    QComboBox* model_selector() const { return model_selector_; }
    QPushButton* restart_button() const { return restart_button_; }
    QPushButton* stop_button() const { return stop_button_; }

    // Shows the saved runtime's status, model and folder in the detail line; true when that
    // runtime is available.
    bool refresh_status();
    // The runtime selector's choice through the switch policy. False when it was refused: the
    // selector is back on the saved runtime and the user has been told why.
    bool change_runtime();
    void apply_model_selection();
    void set_action_running(bool running);

  signals:
    void runtime_chosen();
    void model_chosen();
    void restart_requested();
    void stop_requested();

  private:
    WindowContext& context_;
    QPointer<QComboBox> runtime_selector_;
    QPointer<QLabel> runtime_detail_;
    QPointer<QComboBox> model_selector_;
    QPointer<QPushButton> restart_button_;
    QPointer<QPushButton> stop_button_;
};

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

// One restart or stop at a time, run on a thread of its own; the result comes back through
// the Bridge's runtime_signal. Window thread only.
class RuntimeActions {
  public:
    RuntimeActions(Bridge& bridge, std::shared_ptr<CodexRuntimeManager> manager,
                   CodexConfigManager& config);
    ~RuntimeActions();
    RuntimeActions(const RuntimeActions&) = delete;
    RuntimeActions& operator=(const RuntimeActions&) = delete;

    // "restart" or "stop" while one runs, else empty.
    const std::string& current() const { return current_; }
    // Starts `action` for `runtime` unless one runs (then false). A failure before the thread
    // runs (no environment) is delivered like any result.
    bool start(const std::string& action, const std::string& runtime);
    // Called when the result has arrived.
    void finish() { current_.clear(); }

  private:
    Bridge& bridge_;
    std::shared_ptr<CodexRuntimeManager> manager_;
    CodexConfigManager& config_;
    std::shared_ptr<RuntimeActionMailbox> mailbox_;
    std::string current_;
};

}  // namespace qm::app
