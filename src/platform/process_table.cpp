#include "platform/process_table.h"

#include <algorithm>
#include <deque>
#include <map>

namespace qm::platform {

std::vector<ProcessInfo> descendant_processes(const ProcessInfo& root) {
    const std::vector<ProcessInfo> all = list_processes(false);
    const bool root_alive = std::any_of(all.begin(), all.end(), [&](const ProcessInfo& p) {
        return p.pid == root.pid && (root.start_time == 0 || p.start_time == root.start_time);
    });
    if (!root_alive) {
        return {};
    }
    std::multimap<long, const ProcessInfo*> children;
    for (const auto& p : all) {
        children.emplace(p.parent_pid, &p);
    }
    std::vector<ProcessInfo> found;
    std::deque<const ProcessInfo*> pending;
    const auto visit = [&](long parent_pid, std::uint64_t parent_start) {
        auto [first, last] = children.equal_range(parent_pid);
        for (auto it = first; it != last; ++it) {
            const ProcessInfo* child = it->second;
            // A child cannot start before its parent: such a process names an earlier holder
            // of a reused id as its parent (Windows keeps the id of a parent that has exited).
            if (child->pid == root.pid ||
                (parent_start != 0 && child->start_time != 0 && child->start_time < parent_start)) {
                continue;
            }
            found.push_back(*child);
            pending.push_back(child);
        }
    };
    visit(root.pid, root.start_time);
    while (!pending.empty()) {
        const ProcessInfo* parent = pending.front();
        pending.pop_front();
        visit(parent->pid, parent->start_time);
    }
    return found;
}

}  // namespace qm::platform
