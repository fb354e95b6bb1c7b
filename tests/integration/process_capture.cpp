// run_captured: a program run to its end with its two output streams apart, bounded, and a
// time-out that ends the program and what it started.

#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "support/gate.h"
#include "support/test_env.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

LaunchSpec shell(const std::string& script, std::vector<std::string> extra = {}) {
    LaunchSpec spec;
    spec.executable = *find_executable("sh");
    spec.arguments = {"-c", script, "sh"};
    spec.arguments.insert(spec.arguments.end(), extra.begin(), extra.end());
    spec.environment = current_environment();
    spec.working_directory = std::filesystem::temp_directory_path();
    return spec;
}

TEST(RunCaptured, StreamsApartExitCodeAndArgumentsAsGiven) {
    const std::vector<std::string> odd = {"a & b", "%PATH%", "^|<>\"'", "", "名字 with space"};
    const CapturedRun run = run_captured(
        shell("printf 'out1\\n'; printf 'err1\\n' >&2; printf '[%s]' \"$@\"; exit 3", odd), 10s,
        1 << 20);
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.standard_output, "out1\n[a & b][%PATH%][^|<>\"'][][名字 with space]");
    EXPECT_EQ(run.standard_error, "err1\n");
}

TEST(RunCaptured, OutputBeyondTheLimitIsDroppedWithoutBlockingTheProgram) {
    // 1 MB on each stream, far more than a pipe holds, with a limit of 1000 bytes.
    const CapturedRun run = run_captured(
        shell("head -c 1000000 /dev/zero; head -c 1000000 /dev/zero >&2; echo done >&2"), 30s,
        1000);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.output_cut);
    EXPECT_EQ(run.standard_output.size(), 1000u);
    EXPECT_EQ(run.standard_error.size(), 1000u);
}

TEST(RunCaptured, TimeOutEndsTheProgramAndWhatItStarted) {
    test::TempDir dir;
    const auto pid_file = dir / "grandchild.pid";
    const CapturedRun run = run_captured(
        shell("sleep 60 & echo $! > \"$1\"; wait", {pid_file.string()}), 300ms, 1 << 20);
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.exit_code, 128 + SIGKILL);
    long grandchild = 0;
    std::ifstream(pid_file) >> grandchild;
    ASSERT_GT(grandchild, 0);
    // Killed: gone, or a zombie until its new parent reaps it.
    auto alive = [&] {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string pid, name, state;
        return static_cast<bool>(stat >> pid >> name >> state) && state != "Z";
    };
    EXPECT_TRUE(test::poll_until([&] { return !alive(); }, 10s)) << "the grandchild still runs";
}

TEST(RunCaptured, ProgramThatCannotStart) {
    LaunchSpec spec = shell("true");
    spec.executable = "/nonexistent/lark-cli";
    EXPECT_THROW(run_captured(spec, 1s, 100), std::runtime_error);
    spec = shell("true");
    spec.working_directory = "/nonexistent-folder";
    EXPECT_THROW(run_captured(spec, 1s, 100), std::runtime_error);
}

}  // namespace
}  // namespace qm::platform
