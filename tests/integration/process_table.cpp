// The process table over the real system: listing, trees, termination, detached launches.
#include "platform/process_table.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "runtime_stand_in.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::StandInRecord;

// Each test gets a canonical temp root with one installed program in root_/bin and a records file.
// TearDown ends whatever still runs from under root_, so detached launches do not outlive the
// test.
class ProcessTableTest : public testing::Test {
  protected:
    void SetUp() override {
        // Canonical, so executable paths read from /proc compare equal to the ones built from
        // root_.
        root_ = std::filesystem::canonical(temp_.path());
        program_ = test::install_stand_in(root_ / "bin" / "stand-in-app");
        record_ = root_ / "records.txt";
    }
    void TearDown() override { test::end_processes_under(root_); }

    test::TempDir temp_{"qm-proc"};
    std::filesystem::path root_;
    std::filesystem::path program_;
    std::filesystem::path record_;
};

TEST_F(ProcessTableTest, ListsOwnProcessWithNameExecutableAndCommandLine) {
    // /proc/self/exe resolves to the test binary; canonical makes it comparable with the
    // executable the process table reports.
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    // The checks cover each field the table fills for a live process: executable, name taken from
    // the file name, parent, command line and a non-zero start time.
    const auto me = test::live_process(::getpid());
    ASSERT_TRUE(me);
    EXPECT_EQ(me->executable, self);
    EXPECT_EQ(me->name, std::filesystem::path(self).filename().string());
    EXPECT_EQ(me->parent_pid, ::getppid());
    ASSERT_FALSE(me->command_line.empty());
    EXPECT_NE(me->start_time, 0u);
}

TEST_F(ProcessTableTest, ListsStandInWithNameAndArguments) {
    // "two words" must come back as one entry, so the command line is kept as separate arguments,
    // not split on spaces.
    const auto info = test::start_stand_in(program_, record_, {"--alpha", "two words"});
    EXPECT_EQ(info.name, "stand-in-app");
    EXPECT_EQ(info.executable, program_.string());
    EXPECT_EQ(info.command_line,
              (std::vector<std::string>{program_.string(), "--alpha", "two words"}));
}

TEST_F(ProcessTableTest, DetachedProgramIsNoChildOfOursAndHoldsNoHandleOfOurs) {
    // A descriptor without close-on-exec would leak into a plain fork/exec child.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    // The extra descriptor is open across this launch. If launch_detached passed it on, it would
    // appear in the program's descriptor list below.
    const auto info = test::start_stand_in(program_, record_);
    ::close(leaky);

    // A detached program has some other parent, so this process never has to reap it.
    EXPECT_NE(info.parent_pid, ::getpid());
    // A session of its own: no signal or hang-up aimed at ours reaches it.
    EXPECT_NE(::getsid(static_cast<pid_t>(info.pid)), ::getsid(0));
    EXPECT_NE(::getpgid(static_cast<pid_t>(info.pid)), ::getpgrp());
    int status = 0;
    // WNOHANG on a pid that is not our child fails with ECHILD. A return of 0 would mean it is our
    // child and still running.
    EXPECT_EQ(::waitpid(static_cast<pid_t>(info.pid), &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "a child of ours would turn into our zombie";

    std::vector<std::string> open_fds;
    // The program must hold exactly descriptors 0, 1 and 2, all on /dev/null. The leaky descriptor
    // was not inherited, and its standard streams are not tied to this test's.
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(info.pid) + "/fd")) {
        open_fds.push_back(entry.path().filename().string());
        const auto target = std::filesystem::read_symlink(entry.path()).string();
        EXPECT_EQ(target, "/dev/null") << "descriptor " << entry.path().filename();
    }
    std::sort(open_fds.begin(), open_fds.end());
    EXPECT_EQ(open_fds, (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(ProcessTableTest, DetachedProgramRunsInTheFolderAskedForElseItsOwn) {
    // The first launch gives no working folder; its record shows it runs in the program's own
    // folder.
    test::start_stand_in(program_, record_);
    const auto folder = root_ / "work";
    std::filesystem::create_directories(folder);
    platform::LaunchSpec spec;
    spec.executable = program_;
    spec.environment = {{"QM_STAND_IN_RECORD", record_.string()}};
    spec.working_directory = folder;
    platform::launch_detached(spec);
    const auto records = test::wait_for_records(record_, 2);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].cwd, program_.parent_path().string());
    EXPECT_EQ(records[1].cwd, folder.string());
    // The environment is exactly the one given.
    EXPECT_TRUE(records[1].env.empty());
}

TEST_F(ProcessTableTest, RelativeProgramPathStillNamesTheSameProgram) {
    const auto previous = std::filesystem::current_path();
    // The current folder is changed only around the launch and restored before any ASSERT can
    // return early, so later tests are unaffected.
    std::filesystem::current_path(root_);
    platform::LaunchSpec spec;
    spec.executable = "bin/stand-in-app";
    spec.environment = {{"QM_STAND_IN_RECORD", record_.string()}};
    long pid = 0;
    EXPECT_NO_THROW(pid = platform::launch_detached(spec));
    std::filesystem::current_path(previous);
    const auto records = test::wait_for_records(record_, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].pid, pid);
    // The pid matches and the folder is bin. The relative path was resolved against the folder
    // current at launch, and the program then ran in its own folder.
    EXPECT_EQ(records[0].cwd, (root_ / "bin").string());
}

TEST_F(ProcessTableTest, DetachedProgramOutlivesTheProcessThatLaunchedIt) {
    // The forked child plays a launcher that exits right after launch_detached. _exit ends it
    // without running the test framework's exit handlers in the copy.
    const pid_t launcher = ::fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        platform::LaunchSpec spec;
        spec.executable = program_;
        spec.environment = {{"QM_STAND_IN_RECORD", record_.string()}};
        try {
            platform::launch_detached(spec);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
    ASSERT_TRUE(WIFEXITED(status));
    // A clean 0 exit means launch_detached returned without throwing in the child.
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // The launcher has been reaped: whatever its end sent to the program is pending by now.
    const auto records = test::wait_for_records(record_, 1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(test::alive_and_unsignalled(records[0].pid));
    const auto info = test::live_process(records[0].pid);
    ASSERT_TRUE(info) << "the program ended with its launcher";
    // The launcher is gone, so the program's parent is now some other process.
    EXPECT_NE(info->parent_pid, launcher);
    EXPECT_TRUE(platform::process_running(*info));
}

// One failure case: a test name, a builder that prepares files under a per-test root and returns
// the spec, and a fragment of the system's error text the thrown message must contain.
struct LaunchFailure {
    const char* name;
    std::function<platform::LaunchSpec(const std::filesystem::path& root)> spec;
    const char* system_text;
};

class LaunchFailureTest : public testing::TestWithParam<LaunchFailure> {};

TEST_P(LaunchFailureTest, ReportsTheSystemsMessage) {
    // Each case gets its own folder, since some builders write ChatGPT.exe into it.
    test::TempDir temp("qm-launch");
    const auto root = std::filesystem::canonical(temp.path());
    const platform::LaunchSpec spec = GetParam().spec(root);
    try {
        platform::launch_detached(spec);
        FAIL() << "launch should fail";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find(GetParam().system_text), std::string::npos)
            << error.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchFailureTest,
    testing::Values(
        LaunchFailure{"missing",
                      [](const std::filesystem::path& root) {
                          // Nothing exists at this path.
                          return platform::LaunchSpec{root / "ChatGPT.exe", {}, {}, root};
                      },
                      "No such file or directory"},
        LaunchFailure{"not_executable",
                      [](const std::filesystem::path& root) {
                          test::write_text(root / "ChatGPT.exe", "not a program");
                          // Only owner read and write, so exec is refused for lack of execute
                          // permission.
                          std::filesystem::permissions(root / "ChatGPT.exe",
                                                       std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_write);
                          return platform::LaunchSpec{root / "ChatGPT.exe", {}, {}, root};
                      },
                      "Permission denied"},
        LaunchFailure{"not_a_program",
                      [](const std::filesystem::path& root) {
                          // Executable, but the content is not a format exec recognises.
                          test::write_text(root / "ChatGPT.exe", "\x01\x02 not a program");
                          std::filesystem::permissions(root / "ChatGPT.exe",
                                                       std::filesystem::perms::owner_all);
                          return platform::LaunchSpec{root / "ChatGPT.exe", {}, {}, root};
                      },
                      "Exec format error"},
        LaunchFailure{"missing_folder",
                      [](const std::filesystem::path& root) {
                          // A real program with a working folder that does not exist, so the
                          // failure comes from the folder, not the program.
                          return platform::LaunchSpec{
                              test::fake_program_dir("runtime_stand_in") / "runtime_stand_in",
                              {},
                              {},
                              root / "gone"};
                      },
                      "No such file or directory"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcessTableTest, DescendantsIncludeChildrenAndGrandchildren) {
    const auto helper = test::install_stand_in(root_ / "bin" / "tree-helper");
    // The extra variable gives the launched program the helper's path. Three records are expected:
    // the root and two descendants.
    const auto root =
        test::start_stand_in(program_, record_, {}, {{"QM_STAND_IN_STAND_IN_APP_TREE", helper}});
    const auto records = test::wait_for_records(record_, 3);
    ASSERT_EQ(records.size(), 3u);

    std::vector<long> found;
    // The result must hold both descendants and not the root itself, in any order, hence the
    // sorting.
    for (const auto& p : platform::descendant_processes(root)) {
        found.push_back(p.pid);
    }
    std::sort(found.begin(), found.end());
    std::vector<long> expected{records[1].pid, records[2].pid};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
}

TEST_F(ProcessTableTest, TerminateEndsTheProcessAndWaitSeesIt) {
    const auto info = test::start_stand_in(program_, record_);
    // A 100 ms wait on a running program returns false, so wait_for_exit does not report an exit
    // early.
    EXPECT_FALSE(platform::wait_for_exit({info}, 100ms));
    EXPECT_EQ(platform::terminate_process(info), platform::TerminateResult::terminated);
    EXPECT_TRUE(platform::wait_for_exit({info}, 3s));
    EXPECT_FALSE(platform::process_running(info));
    // Terminating an already ended process reports gone, not terminated.
    EXPECT_EQ(platform::terminate_process(info), platform::TerminateResult::gone);
}

TEST_F(ProcessTableTest, AnotherProcessUnderARecycledIdIsLeftAlone) {
    const auto info = test::start_stand_in(program_, record_);
    platform::ProcessInfo earlier = info;
    earlier.start_time -= 1;  // the listed process started earlier: this pid is someone else now
    // A mismatched start time makes the pid count as another process. It is not running, terminate
    // reports gone without signalling it, and it has no descendants, while the real process keeps
    // running.
    EXPECT_FALSE(platform::process_running(earlier));
    EXPECT_EQ(platform::terminate_process(earlier), platform::TerminateResult::gone);
    EXPECT_TRUE(platform::descendant_processes(earlier).empty());
    EXPECT_TRUE(platform::process_running(info));
}

TEST_F(ProcessTableTest, ExitedProcessesAreNotListed) {
    const auto info = test::start_stand_in(program_, record_);
    ASSERT_EQ(platform::terminate_process(info), platform::TerminateResult::terminated);
    ASSERT_TRUE(platform::wait_for_exit({info}, 3s));
    // Adopted processes may linger as zombies where nobody reaps them; they do not run.
    EXPECT_FALSE(test::live_process(info.pid));
}

}  // namespace
}  // namespace qm
