// The process table through Toolhelp snapshots: names, executables, command lines, parents and
// start times; descendants; termination that never reaches a later process with a reused id;
// waiting; programs that live on independently.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <set>

#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/utf8_path.h"
#include "support/test_env.h"
#include "support/win32_test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes one fresh listing and returns a copy of the entry with this id, or nullopt when the id is
// not in it; `with_command_line` is passed through so tests can compare both listing modes.
std::optional<platform::ProcessInfo> find_listed(long pid, bool with_command_line = true) {
    for (auto& info : platform::list_processes(with_command_line)) {
        if (info.pid == pid) {
            return info;
        }
    }
    return std::nullopt;
}

// A tree of waiting processes: the child's id first, then its descendants'.
struct Tree {
    std::unique_ptr<platform::ChildProcess> process;
    // Filled in the order the "pid N" lines arrive on the shared output, so index 0 is the root.
    std::vector<long> pids;
};

// The second argument carries non-ASCII text with a space. The root also takes it as a pid file
// path, relative to the temp folder set as its working directory; the copies it starts get only
// the depth.
Tree start_tree(int depth, const fs::path& program) {
    platform::LaunchSpec spec;
    spec.executable = program;
    spec.arguments = {std::to_string(depth), "中文 参数"};
    spec.environment = platform::current_environment();
    spec.working_directory = fs::temp_directory_path();
    Tree tree{platform::ChildProcess::start(spec), {}};
    std::string line;
    // Stops after depth + 1 lines (depth 2 gives 3) or when the output ends early, so a short
    // `pids` shows that some process failed to start; the copies share the root's streams, so
    // every line comes through this one pipe.
    while (tree.pids.size() < static_cast<std::size_t>(depth) + 1 &&
           tree.process->read_line(line)) {
        // `substr(4)` drops the "pid " prefix; `stol` throws if the rest is not a number.
        tree.pids.push_back(std::stol(line.substr(4)));
    }
    return tree;
}

TEST(ProcessTable, ListsNameExecutableCommandLineParentAndStartTime) {
    test::TempDir temp;
    // A non-ASCII name with a space makes the listed name and executable round-trip through UTF-8.
    const fs::path program = temp.path() / platform::utf8_to_path("子进程 Tree.exe");
    fs::copy_file(test::win32_program("spawn_tree.exe"), program);
    Tree tree = start_tree(0, program);
    ASSERT_EQ(tree.pids.size(), 1u);

    const auto info = find_listed(tree.pids[0]);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->name, "子进程 Tree.exe");
    // Both sides are normalized, so differences only of letter case or separators do not count.
    EXPECT_EQ(platform::normalize_executable_path(info->executable),
              platform::normalize_executable_path(platform::path_to_utf8(program)));
    // The parent is this test process, since ChildProcess::start launched the root directly.
    EXPECT_EQ(info->parent_pid, static_cast<long>(::GetCurrentProcessId()));
    EXPECT_NE(info->start_time, 0u);
    // The program path, "0", and the second argument kept whole despite its space.
    ASSERT_EQ(info->command_line.size(), 3u);
    EXPECT_EQ(info->command_line[1], "0");
    EXPECT_EQ(info->command_line[2], "中文 参数");

    // Without command lines the rest is the same.
    const auto bare = find_listed(tree.pids[0], false);
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->command_line.empty());
    // The same start time in both modes shows that both listings found the same process.
    EXPECT_EQ(bare->start_time, info->start_time);
    EXPECT_EQ(bare->executable, info->executable);
}

TEST(ProcessTable, DescendantsTerminationAndWaiting) {
    Tree tree = start_tree(2, test::win32_program("spawn_tree.exe"));
    ASSERT_EQ(tree.pids.size(), 3u);
    const auto root = find_listed(tree.pids[0], false);
    ASSERT_TRUE(root);

    // Depth 2: the root's child and grandchild should be found from the root's entry alone.
    std::vector<platform::ProcessInfo> below = platform::descendant_processes(*root);
    // The system gives a console program (our child, without a window) a console host of its
    // own, which ends with the console.
    std::erase_if(below, [](const platform::ProcessInfo& p) {
        return platform::process_name_matches(p.name, "conhost.exe");
    });
    std::set<long> found;
    for (const auto& p : below) {
        found.insert(p.pid);
    }
    // Compared as sets because the listing order is not fixed.
    EXPECT_EQ(found, (std::set<long>{tree.pids[1], tree.pids[2]}));

    // The root sleeps forever, so a 100 ms wait must time out.
    EXPECT_FALSE(platform::wait_for_exit({*root}, 100ms));
    EXPECT_EQ(platform::terminate_process(*root), platform::TerminateResult::terminated);
    EXPECT_TRUE(platform::wait_for_exit({*root}, 5s));
    EXPECT_FALSE(platform::process_running(*root));
    // A second termination finds nothing left to end.
    EXPECT_EQ(platform::terminate_process(*root), platform::TerminateResult::gone);
    // The grandchildren outlive their parent until ended themselves.
    EXPECT_TRUE(std::all_of(below.begin(), below.end(), platform::process_running));
    for (const auto& p : below) {
        EXPECT_EQ(platform::terminate_process(p), platform::TerminateResult::terminated);
    }
    EXPECT_TRUE(platform::wait_for_exit(below, 5s));
    // After terminate_process, the root's exit code seen through its own ChildProcess handle is 1.
    EXPECT_EQ(tree.process->wait(), 1);
}

TEST(ProcessTable, AnotherStartTimeIsAnotherProcess) {
    Tree tree = start_tree(0, test::win32_program("spawn_tree.exe"));
    ASSERT_EQ(tree.pids.size(), 1u);
    auto info = find_listed(tree.pids[0], false);
    ASSERT_TRUE(info);
    platform::ProcessInfo earlier = *info;
    // Same id, one unit earlier start time: every call below must treat it as a different, absent
    // process.
    earlier.start_time -= 1;  // an earlier holder of the same id
    EXPECT_FALSE(platform::process_running(earlier));
    EXPECT_EQ(platform::terminate_process(earlier), platform::TerminateResult::gone);
    // An absent process counts as exited at once, even with a zero timeout.
    EXPECT_TRUE(platform::wait_for_exit({earlier}, 0ms));
    // The real holder of the id was left untouched.
    EXPECT_TRUE(platform::process_running(*info));
    EXPECT_TRUE(platform::descendant_processes(earlier).empty());
}

TEST(ProcessTable, AProcessThatExitedSinceTheListingIsGone) {
    Tree tree = start_tree(0, test::win32_program("spawn_tree.exe"));
    ASSERT_EQ(tree.pids.size(), 1u);
    const auto info = find_listed(tree.pids[0], false);
    ASSERT_TRUE(info);
    // Ended through its own handle, not the platform API, and waited for, so the listed entry is
    // stale.
    ASSERT_TRUE(tree.process->terminate());
    tree.process->wait();
    EXPECT_FALSE(platform::process_running(*info));
    EXPECT_EQ(platform::terminate_process(*info), platform::TerminateResult::gone);
    EXPECT_TRUE(platform::wait_for_exit({*info}, 0ms));
    EXPECT_FALSE(find_listed(info->pid, false));
    // A default-constructed entry also reports gone rather than failing.
    EXPECT_EQ(platform::terminate_process(platform::ProcessInfo{}),
              platform::TerminateResult::gone);
}

TEST(ProcessTable, DetachedProgramsLiveOnWithTheNullDevice) {
    test::TempDir temp;
    const fs::path folder = temp.path() / platform::utf8_to_path("独立 folder");
    fs::create_directories(folder);
    const fs::path pid_file = folder / "pid.txt";
    platform::LaunchSpec spec;
    spec.executable = test::win32_program("spawn_tree.exe");
    // Depth 0 starts no copy; the path makes the program write its own id there.
    spec.arguments = {"0", platform::path_to_utf8(pid_file)};
    spec.environment = platform::current_environment();
    spec.working_directory = folder;
    const long pid = platform::launch_detached(spec);
    ASSERT_GT(pid, 0);
    // Polls every 20 ms for up to 10 s until the program has written its id.
    ASSERT_TRUE(test::wait_until([&] { return !test::read_text(pid_file).empty(); }, 10s));
    // The id returned by launch_detached is the id of the program itself.
    EXPECT_EQ(test::read_text(pid_file), std::to_string(pid));
    const auto info = find_listed(pid, false);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->parent_pid, static_cast<long>(::GetCurrentProcessId()));
    EXPECT_EQ(platform::terminate_process(*info), platform::TerminateResult::terminated);
    EXPECT_TRUE(platform::wait_for_exit({*info}, 5s));

    // A missing working directory makes the launch fail with runtime_error.
    spec.working_directory = temp.path() / "missing";
    EXPECT_THROW(platform::launch_detached(spec), std::runtime_error);
}

TEST(ProcessNames, CompareIgnoringCaseAsWindowsDoes) {
    struct Case {
        const char* name;
        const char* wanted;
        bool matches;
    };
    // Matching ignores case, non-ASCII letters too, but needs the whole name, suffix included; an
    // empty name matches nothing, not even an empty wanted name.
    for (const Case& c : std::initializer_list<Case>{
             {"Codex-Plus-Plus.EXE", "codex-plus-plus.exe", true},
             {"ChatGPT.exe", "chatgpt.exe", true},
             {"ÄPFEL.exe", "äpfel.exe", true},
             {"ChatGPT", "chatgpt.exe", false},  // Windows names carry their suffix
             {"QQ.exe", "QQ.exe.bak", false},
             {"", "", false},
         }) {
        EXPECT_EQ(platform::process_name_matches(c.name, c.wanted), c.matches)
            << c.name << " / " << c.wanted;
    }
    EXPECT_EQ(
        platform::normalize_executable_path("C:/Program Files/Codex++/Codex-Plus-Plus.EXE"),
        platform::normalize_executable_path("c:\\program files\\codex++\\codex-plus-plus.exe"));
    // Normalizing lowercases, non-ASCII letters too, and turns forward slashes into backslashes.
    EXPECT_EQ(platform::normalize_executable_path("D:/Ä/X.exe"), "d:\\ä\\x.exe");
}

}  // namespace
}  // namespace qm
