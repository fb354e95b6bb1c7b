#include "platform/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/gate.h"
#include "support/test_env.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> all_lines(ChildProcess& process) {
    std::vector<std::string> lines;
    std::string line;
    while (process.read_line(line)) {
        lines.push_back(line);
    }
    return lines;
}

LaunchSpec spec_for(const std::string& program, std::vector<std::string> args,
                    fs::path cwd = fs::temp_directory_path()) {
    LaunchSpec spec;
    spec.executable = *find_executable(program);
    spec.arguments = std::move(args);
    spec.environment = current_environment();
    spec.working_directory = std::move(cwd);
    return spec;
}

TEST(ChildProcess, SplitsLinesAtEveryTerminator) {
    // LF, CR, CRLF, an empty line, and a last line without a terminator.
    auto process = ChildProcess::start(spec_for("printf", {"a\\nb\\rc\\r\\nd\\n\\ne"}));
    EXPECT_EQ(all_lines(*process), (std::vector<std::string>{"a", "b", "c", "d", "", "e"}));
    EXPECT_EQ(process->wait(), 0);
}

TEST(ChildProcess, ArgumentsReachTheProgramUntouched) {
    const std::string tricky = "\"quoted\" $(id) `id` & | < > ^ % ; *\n第二行 中文";
    auto process = ChildProcess::start(spec_for("printf", {"%s|", tricky, "--"}));
    std::vector<std::string> lines = all_lines(*process);
    EXPECT_EQ(lines, (std::vector<std::string>{"\"quoted\" $(id) `id` & | < > ^ % ; *",
                                               "第二行 中文|--|"}));
}

TEST(ChildProcess, EnvironmentWorkingFolderAndJoinedOutput) {
    test::TempDir dir;
    LaunchSpec spec =
        spec_for("sh", {"-c", "pwd; echo \"$QM_ONLY\"; echo err >&2; exit 7"}, dir.path());
    spec.environment = {{"QM_ONLY", "值"}, {"PATH", "/usr/bin:/bin"}};
    auto process = ChildProcess::start(spec);
    EXPECT_EQ(all_lines(*process),
              (std::vector<std::string>{fs::canonical(dir.path()).string(), "值", "err"}));
    EXPECT_EQ(process->wait(), 7);
    EXPECT_FALSE(process->running());
    EXPECT_FALSE(process->terminate());
}

TEST(ChildProcess, StandardInputIsTheNullDevice) {
    // A program that reads its input to the end returns at once instead of waiting for ever.
    auto process = ChildProcess::start(spec_for("cat", {}));
    EXPECT_TRUE(all_lines(*process).empty());
    EXPECT_EQ(process->wait(), 0);
}

TEST(ChildProcess, TerminateFromAnotherThreadEndsABlockedReader) {
    // The shell's child keeps the pipe open too: the whole group must end.
    auto process = ChildProcess::start(spec_for("sh", {"-c", "echo started; sleep 60 & sleep 60"}));
    std::string line;
    ASSERT_TRUE(process->read_line(line));
    EXPECT_EQ(line, "started");
    EXPECT_TRUE(process->running());
    // Ends the child once this thread is blocked reading (or after the deadline, failing).
    const long reader = test::current_thread_id();
    std::thread stopper([&] {
        EXPECT_TRUE(test::wait_thread_asleep(reader, std::chrono::seconds(10)));
        EXPECT_TRUE(process->terminate());
    });
    EXPECT_FALSE(process->read_line(line));
    stopper.join();
    EXPECT_EQ(process->wait(), 128 + 9);
}

TEST(ChildProcess, StartFailuresCarryTheSystemMessage) {
    test::TempDir dir;
    LaunchSpec missing_folder = spec_for("true", {}, dir / "gone");
    try {
        ChildProcess::start(missing_folder);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("No such file or directory"), std::string::npos);
        EXPECT_NE(std::string(error.what()).find("gone"), std::string::npos);
    }

    LaunchSpec missing_program = spec_for("true", {}, dir.path());
    missing_program.executable = dir / "no-such-program";
    EXPECT_THROW(ChildProcess::start(missing_program), std::runtime_error);

    test::write_text(dir / "not-executable", "#!/bin/sh\n");
    LaunchSpec unusable = spec_for("true", {}, dir.path());
    unusable.executable = dir / "not-executable";
    try {
        ChildProcess::start(unusable);
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("Permission denied"), std::string::npos);
    }
}

TEST(ChildProcess, RelativeProgramIsFoundFromTheCallersFolder) {
    // A search path may name folders relative to where the program runs; the child's own
    // working folder must not change which program that is.
    test::TempDir dir;
    test::write_text(dir / "tools/tool", "#!/bin/sh\necho caller\n");
    test::write_text(dir / "work/tools/tool", "#!/bin/sh\necho work\n");
    fs::permissions(dir / "tools/tool", fs::perms::owner_all);
    fs::permissions(dir / "work/tools/tool", fs::perms::owner_all);
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    LaunchSpec spec;
    spec.executable = *find_executable("tool", "tools");
    spec.environment = current_environment();
    spec.working_directory = dir / "work";
    std::vector<std::string> lines;
    try {
        auto process = ChildProcess::start(spec);
        lines = all_lines(*process);
    } catch (...) {
    }
    fs::current_path(previous);
    EXPECT_EQ(lines, std::vector<std::string>{"caller"});
}

TEST(FindExecutable, SearchesThePathInOrder) {
    test::TempDir dir;
    for (const char* folder : {"a", "b"}) {
        test::write_text(dir / folder / "tool", "#!/bin/sh\n");
    }
    fs::permissions(dir / "b/tool", fs::perms::owner_all);  // only b's copy is executable
    const std::string path = (dir / "a").string() + ":" + (dir / "b").string();
    EXPECT_EQ(find_executable("tool", path), dir / "b/tool");
    EXPECT_FALSE(find_executable("other", path));
    EXPECT_EQ(find_executable((dir / "b/tool").string(), ""), dir / "b/tool");
}

}  // namespace
}  // namespace qm::platform
