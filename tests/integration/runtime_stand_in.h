#pragma once

// Helpers for tests that run the runtime stand-in (tests/fakes/programs/runtime_stand_in.cpp)
// under the names of the outside programs and watch it in the real process table.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/codex_runtime.h"
#include "platform/process.h"
#include "platform/process_table.h"
#include "support/gate.h"
#include "support/test_env.h"

namespace qm::test {

// The documented ports, flags and waits, with every search place inside `root`, so a test
// never finds what is installed on the machine.
inline RuntimeManagerOptions isolated_runtime_options(const std::filesystem::path& root) {
    RuntimeManagerOptions o;
    o.codex_plus_candidates = std::vector<std::filesystem::path>{};
    o.codex_locations.windows_apps = root / "WindowsApps";
    o.codex_locations.local_app_data = root / "cli-local";
    return o;
}

// Where isolated_runtime_options look for the desktop app's bundled command-line tools.
inline std::filesystem::path isolated_cli_bin(const std::filesystem::path& root) {
    return root / "cli-local" / "OpenAI" / "Codex" / "bin";
}

// Copies the stand-in to `target` (folders created) and makes it executable.
inline std::filesystem::path install_stand_in(const std::filesystem::path& target) {
    std::filesystem::create_directories(target.parent_path());
    std::filesystem::copy_file(fake_program_dir("runtime_stand_in") / "runtime_stand_in", target,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add);
    return target;
}

// A program of that name that writes its record and ends at once. It runs as a shell
// script, so the process table never shows it under its own name: a launch that never
// turns into a running program.
inline std::filesystem::path install_vanishing_program(const std::filesystem::path& target) {
    write_text(target,
               "#!/bin/sh\n"
               "printf 'start %s\\narg %s\\nend\\n' \"$$\" \"$0\" >> \"$QM_STAND_IN_RECORD\"\n");
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    return target;
}

// One start of a stand-in as it wrote it down.
struct StandInRecord {
    long pid = 0;
    std::vector<std::string> argv;  // argv[0] included
    std::string cwd;
    std::map<std::string, std::string> env;
    std::string debug_port_open;  // "yes"/"no" when started with --debug-port

    std::vector<std::string> arguments() const {
        return argv.empty() ? argv : std::vector<std::string>(argv.begin() + 1, argv.end());
    }
    std::string program_name() const {
        return argv.empty() ? "" : std::filesystem::path(argv[0]).filename().string();
    }
};

inline std::vector<StandInRecord> read_records(const std::filesystem::path& file) {
    std::vector<StandInRecord> records;
    std::istringstream in(read_text(file));
    std::string line;
    StandInRecord current;
    bool open = false;
    while (std::getline(in, line)) {
        const size_t blank = line.find(' ');
        const std::string key = line.substr(0, blank);
        const std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
        if (key == "start") {
            current = StandInRecord{};
            current.pid = std::stol(value);
            open = true;
        } else if (!open) {
            continue;
        } else if (key == "arg") {
            current.argv.push_back(value);
        } else if (key == "cwd") {
            current.cwd = value;
        } else if (key == "env") {
            const size_t eq = value.find('=');
            current.env[value.substr(0, eq)] = value.substr(eq + 1);
        } else if (key == "debug-port-open") {
            current.debug_port_open = value;
        } else if (key == "end") {
            records.push_back(current);
            open = false;
        }
    }
    return records;
}

// Waits (bounded) until the file holds at least `count` records and returns them all; the
// caller asserts the count it expects.
inline std::vector<StandInRecord> wait_for_records(
    const std::filesystem::path& file, size_t count,
    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::vector<StandInRecord> records;
    poll_until(
        [&] {
            records = read_records(file);
            return records.size() >= count;
        },
        timeout, std::chrono::milliseconds(20));
    return records;
}

inline std::vector<StandInRecord> records_named(const std::vector<StandInRecord>& records,
                                                const std::string& name) {
    std::vector<StandInRecord> found;
    for (const auto& r : records) {
        if (r.program_name() == name) {
            found.push_back(r);
        }
    }
    return found;
}

// The live process with that id, as the process table shows it now.
inline std::optional<platform::ProcessInfo> live_process(long pid) {
    for (auto& p : platform::list_processes(true)) {
        if (p.pid == pid) {
            return p;
        }
    }
    return std::nullopt;
}

// Starts a stand-in apart from the test, as a user would, and waits until it has recorded
// itself (so the process table shows the program, not the launcher).
inline platform::ProcessInfo start_stand_in(const std::filesystem::path& program,
                                            const std::filesystem::path& record_file,
                                            const std::vector<std::string>& arguments = {},
                                            const platform::Environment& extra = {}) {
    const size_t before = read_records(record_file).size();
    platform::LaunchSpec spec;
    spec.executable = program;
    spec.arguments = arguments;
    spec.environment = platform::current_environment();
    spec.environment["QM_STAND_IN_RECORD"] = record_file.string();
    for (const auto& [key, value] : extra) {
        spec.environment[key] = value;
    }
    const long pid = platform::launch_detached(spec);
    if (wait_for_records(record_file, before + 1).size() <= before) {
        ADD_FAILURE() << "stand-in " << program << " wrote no record";
    }
    auto info = live_process(pid);
    if (!info) {
        ADD_FAILURE() << "stand-in " << program << " did not stay alive";
        platform::ProcessInfo gone;
        gone.pid = pid;
        return gone;
    }
    return *info;
}

// Ends every live process whose executable lies in `folder`, so no test leaves any behind.
inline void end_processes_under(const std::filesystem::path& folder) {
    const std::string prefix = folder.string() + "/";
    std::vector<platform::ProcessInfo> ending;
    for (const auto& p : platform::list_processes(false)) {
        if (p.executable.rfind(prefix, 0) == 0 &&
            platform::terminate_process(p) == platform::TerminateResult::terminated) {
            ending.push_back(p);
        }
    }
    EXPECT_TRUE(platform::wait_for_exit(ending, std::chrono::seconds(3)))
        << "a program under " << folder << " outlived its termination";
}

// Whether the program is alive and no signal is on its way to it: nothing that was sent
// before this call can still end it.
inline bool alive_and_unsignalled(long pid) {
    return live_process(pid).has_value() && !signals_pending(pid);
}

// Live processes whose executable is exactly `program`.
inline std::vector<platform::ProcessInfo> processes_of(const std::filesystem::path& program) {
    std::vector<platform::ProcessInfo> found;
    for (auto& p : platform::list_processes(false)) {
        if (p.executable == program.string()) {
            found.push_back(p);
        }
    }
    return found;
}

}  // namespace qm::test
