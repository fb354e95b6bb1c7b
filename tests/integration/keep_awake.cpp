// Keep-awake holds one sleep inhibitor (a systemd-inhibit child) while enabled.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "core/windows_runtime.h"
#include "platform/power.h"
#include "runtime_stand_in.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class KeepAwakeTest : public testing::Test {
  protected:
    KeepAwakeTest() : root_(fs::canonical(temp_.path())) {}

    void TearDown() override {
        keep_awake(false);
        test::end_processes_under(root_);
    }

    // A stand-in systemd-inhibit (and a tail it never runs) alone on the search path.
    fs::path install_inhibitor() {
        const auto tool = test::install_stand_in(root_ / "bin/systemd-inhibit");
        test::install_stand_in(root_ / "bin/tail");
        return tool;
    }

    test::TempDir temp_{"qm-awake"};
    fs::path root_;
    fs::path record_ = root_ / "records.txt";
    test::ScopedEnv path_{"PATH", (root_ / "bin").string()};
    test::ScopedEnv record_env_{"QM_STAND_IN_RECORD", record_.string()};
};

TEST_F(KeepAwakeTest, HoldsExactlyOneInhibitorWhileOn) {
    const auto tool = install_inhibitor();
    keep_awake(true);
    auto records = test::wait_for_records(record_, 1);
    ASSERT_EQ(records.size(), 1u);
    const auto& args = records[0].arguments();
    EXPECT_NE(std::find(args.begin(), args.end(), "--what=sleep"), args.end());
    // What it holds the lock for ends with this process.
    EXPECT_NE(std::find(args.begin(), args.end(), "--pid=" + std::to_string(::getpid())),
              args.end());
    EXPECT_EQ(test::processes_of(tool).size(), 1u);
    EXPECT_TRUE(platform::system_awake_held());

    // A start returns only once the inhibitor runs, so a second one would show now.
    keep_awake(true);
    EXPECT_EQ(test::processes_of(tool).size(), 1u);

    keep_awake(false);
    EXPECT_TRUE(test::processes_of(tool).empty());
    EXPECT_FALSE(platform::system_awake_held());
    keep_awake(false);  // a second off is harmless
}

TEST_F(KeepAwakeTest, InhibitorThatDiedIsReplacedOnTheNextRun) {
    const auto tool = install_inhibitor();
    keep_awake(true);
    ASSERT_EQ(test::wait_for_records(record_, 1).size(), 1u);
    const auto first = test::processes_of(tool);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(platform::terminate_process(first[0]), platform::TerminateResult::terminated);
    ASSERT_TRUE(platform::wait_for_exit(first, 3s));

    keep_awake(true);
    ASSERT_EQ(test::wait_for_records(record_, 2).size(), 2u);
    EXPECT_EQ(test::processes_of(tool).size(), 1u);
}

TEST_F(KeepAwakeTest, InhibitorEndsWhenTheProgramDiesWhileHoldingIt) {
    // Like the real systemd-inhibit, this one holds the lock while the command it was given
    // runs, and ends with it.
    const fs::path pid_file = root_ / "inhibitor.pid";
    test::write_text(root_ / "bin/systemd-inhibit",
                     "#!/bin/sh\n"
                     "echo \"$$\" > \"$QM_INHIBITOR_PID\"\n"
                     "while [ $# -gt 0 ]; do case \"$1\" in --*) shift ;; *) break ;; esac; done\n"
                     "\"$@\"\n");
    fs::permissions(root_ / "bin/systemd-inhibit", fs::perms::owner_all);
    for (const char* tool : {"sleep", "tail"}) {
        const auto real = platform::find_executable(tool, "/usr/bin:/bin");
        ASSERT_TRUE(real) << tool;
        fs::create_symlink(*real, root_ / "bin" / tool);
    }
    test::ScopedEnv pid_env("QM_INHIBITOR_PID", pid_file.string());

    // A program that is killed during a task, never turning keep-awake off.
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        keep_awake(true);
        for (;;) {
            ::pause();
        }
    }
    // The script writes its id with a newline: complete once the newline is there.
    const bool started = test::poll_until(
        [&] {
            const std::string text = test::read_text(pid_file);
            return !text.empty() && text.back() == '\n';
        },
        10s);
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
    ASSERT_TRUE(started) << "the inhibitor never started";
    const long inhibitor = std::stol(test::read_text(pid_file));

    // Otherwise the machine would stay awake until the next reboot.
    EXPECT_TRUE(test::poll_until([&] { return !test::live_process(inhibitor); }, 10s))
        << "the inhibitor outlived the program";
    if (test::live_process(inhibitor)) {
        ::kill(-static_cast<pid_t>(inhibitor), SIGKILL);  // it leads its own group
    }
}

TEST_F(KeepAwakeTest, WithoutAnInhibitorItQuietlyDoesNothing) {
    fs::create_directories(root_ / "bin");
    EXPECT_NO_THROW(keep_awake(true));
    EXPECT_FALSE(platform::system_awake_held());
    EXPECT_NO_THROW(keep_awake(false));
}

}  // namespace
}  // namespace qm
