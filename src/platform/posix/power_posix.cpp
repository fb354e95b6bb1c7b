#include "platform/power.h"

#include <unistd.h>

#include <memory>
#include <mutex>

#include "platform/process.h"
#include "platform/utf8_path.h"

namespace qm::platform {
namespace {

// logind keeps its inhibitor lock exactly as long as this child lives.
struct Inhibitor {
    std::mutex mutex;
    std::unique_ptr<ChildProcess> child;
};

Inhibitor& inhibitor() {
    static Inhibitor instance;
    return instance;
}

}  // namespace

void set_system_awake(bool enabled) {
    Inhibitor& state = inhibitor();
    std::lock_guard lock(state.mutex);
    if (!enabled) {
        if (state.child) {
            state.child->terminate();
            state.child->wait();
            state.child.reset();
        }
        return;
    }
    if (state.child && state.child->running()) {
        return;
    }
    state.child.reset();
    auto tool = find_executable("systemd-inhibit");
    auto watcher = find_executable("tail");
    if (!tool || !watcher) {
        return;
    }
    // The held command ends with our process: a crash or a kill mid-task must not keep the
    // machine awake until the next reboot.
    LaunchSpec spec;
    spec.executable = *tool;
    spec.arguments = {"--what=sleep",
                      "--who=QuenmoralAI",
                      "--why=Codex task running",
                      "--mode=block",
                      path_to_utf8(*watcher),
                      "--pid=" + std::to_string(::getpid()),
                      "-f",
                      "/dev/null"};
    spec.environment = current_environment();
    spec.working_directory = "/";
    try {
        state.child = ChildProcess::start(spec);
    } catch (const std::exception&) {
        // No inhibitor available: the machine may sleep as usual.
    }
}

bool system_awake_held() {
    Inhibitor& state = inhibitor();
    std::lock_guard lock(state.mutex);
    return state.child && state.child->running();
}

}  // namespace qm::platform
