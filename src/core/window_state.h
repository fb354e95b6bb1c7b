#pragma once

// What threads other than the window's (chat handler, gateway, cloud connector) may know of the
// window: read here, never from a widget.

#include <atomic>
#include <string>
#include <vector>

#include "core/settings.h"

namespace qm {

// One consistent moment of the window's state.
struct WindowState {
    std::string workspace;                        // the current project folder
    std::vector<std::string> allowed_workspaces;  // the allow-list at that moment
    std::string runtime;                          // the chosen Codex runtime
    bool safe_mode_enabled = true;                // the high-risk blocking switch
};

// The settings record holds the folder, the allow-list and the runtime (the window writes them
// there on its thread, under the record's lock); the safe-mode switch is never stored, so it
// lives here. snapshot() takes all of them together, from any thread.
class SharedWindowState {
  public:
    explicit SharedWindowState(const AppSettings& settings) : settings_(settings) {}
    SharedWindowState(const SharedWindowState&) = delete;
    SharedWindowState& operator=(const SharedWindowState&) = delete;

    WindowState snapshot() const;

    // On at every start.
    bool safe_mode_enabled() const noexcept { return safe_mode_enabled_.load(); }
    void set_safe_mode_enabled(bool enabled) noexcept { safe_mode_enabled_.store(enabled); }

  private:
    const AppSettings& settings_;
    std::atomic<bool> safe_mode_enabled_{true};
};

}  // namespace qm
