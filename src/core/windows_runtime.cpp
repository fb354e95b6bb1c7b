/*
 * Wraps the platform's power and logon-entry calls, rethrowing each std::runtime_error with a
 * user-facing prefix that names the failed step, followed by the system's own message.
 */
#include "core/windows_runtime.h"

#include <stdexcept>

#include "platform/autostart.h"
#include "platform/power.h"

namespace qm {

void keep_awake(bool enabled) {
    platform::set_system_awake(enabled);
}

std::string startup_command() {
    try {
        return platform::quoted_command(platform::current_executable());
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(std::string("无法确定程序位置：") + error.what());
    }
}

void set_startup(bool enabled) {
    if (!enabled) {
        try {
            platform::remove_autostart_entry(STARTUP_ENTRY_NAME);
        } catch (const std::runtime_error& error) {
            throw std::runtime_error(std::string("无法取消开机启动：") + error.what());
        }
        return;
    }
    // The command is worked out before the entry is written, so a missing executable path fails
    // with its own prefix and leaves the logon list untouched.
    const std::string command = startup_command();
    try {
        platform::set_autostart_entry(STARTUP_ENTRY_NAME, command);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(std::string("无法设置开机启动：") + error.what());
    }
}

bool startup_enabled() {
    try {
        return platform::autostart_entry_exists(STARTUP_ENTRY_NAME);
    } catch (const std::runtime_error& error) {
        throw std::runtime_error(std::string("无法读取开机启动设置：") + error.what());
    }
}

}  // namespace qm
