/*
 * Test gates on Linux that read kernel state: poll_until retries a predicate until a deadline, and
 * the thread and signal helpers read /proc for this process. wait_thread_asleep is poll_until over
 * thread_state, checking every millisecond.
 */
#include "support/gate.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace qm::test {

bool poll_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout,
                std::chrono::milliseconds poll) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is checked before the deadline, so a zero timeout still checks once, and a
    // condition that turns true during the last sleep still counts.
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(poll);
    }
}

long current_thread_id() {
    return static_cast<long>(::syscall(SYS_gettid));
}

std::vector<long> thread_ids() {
    std::vector<long> ids;
    std::error_code ec;
    // Each entry of /proc/self/task is named by a thread id; if the folder cannot be read, ec ends
    // the loop and the list is empty.
    for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        ids.push_back(std::stol(it->path().filename().string()));
    }
    return ids;
}

namespace {

// The one-letter state of /proc/self/task/<id>/stat, or '?' when the thread is gone.
char thread_state(long thread_id) {
    std::ifstream in("/proc/self/task/" + std::to_string(thread_id) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The name in parentheses may hold spaces; the state follows the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) {
        return '?';
    }
    return stat[close + 2];
}

}  // namespace

bool wait_thread_asleep(long thread_id, std::chrono::milliseconds timeout) {
    return poll_until([&] { return thread_state(thread_id) == 'S'; }, timeout,
                      std::chrono::milliseconds(1));
}

bool signals_pending(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // SigPnd: this thread's own; ShdPnd: sent to the whole process.
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            // Both prefixes are seven characters long; the rest is a hex mask with one bit per
            // signal. A missing file reads no lines and gives false.
            std::istringstream mask(line.substr(7));
            unsigned long long bits = 0;
            mask >> std::hex >> bits;
            if (bits != 0) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace qm::test
