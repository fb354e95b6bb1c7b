// Starting programs and batch scripts with CreateProcessW: every argument arrives as given,
// standard input is the null device, output and error share one pipe (or come apart in a
// captured run), and a stop or a time-out ends the whole tree of processes.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/process.h"
#include "platform/process_table.h"
#include "platform/utf8_path.h"
#include "support/test_env.h"
#include "support/win32_test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every line the child wrote, with standard output and error mixed on the one pipe, plus the exit
// code.
struct Output {
    std::vector<std::string> lines;
    int exit_code = 0;

    // The values of the lines that begin with `key` and a blank.
    std::vector<std::string> values(const std::string& key) const {
        std::vector<std::string> found;
        for (const std::string& line : lines) {
            // rfind at position 0 is a prefix test. With key arg, "arg 6162" gives "6162", while
            // "argc 1" does not match because the blank must follow the key.
            if (line.rfind(key + " ", 0) == 0) {
                found.push_back(line.substr(key.size() + 1));
            }
        }
        return found;
    }
};

// Starts from this process's environment so the child finds what it needs on PATH; tests then
// change the spec's own map.
platform::LaunchSpec spec_for(const fs::path& program, std::vector<std::string> arguments) {
    platform::LaunchSpec spec;
    spec.executable = program;
    spec.arguments = std::move(arguments);
    spec.environment = platform::current_environment();
    spec.working_directory = fs::temp_directory_path();
    return spec;
}

// Reads lines until read_line reports the end, then waits for the exit code; draining first keeps
// a child that fills the pipe from blocking while the test waits on it.
Output run(const platform::LaunchSpec& spec) {
    auto process = platform::ChildProcess::start(spec);
    Output output;
    std::string line;
    while (process->read_line(line)) {
        output.lines.push_back(line);
    }
    output.exit_code = process->wait();
    return output;
}

// The printing helpers report each argument as hex, so the expected arguments are encoded the same
// way before comparing.
std::vector<std::string> hex_all(const std::vector<std::string>& texts) {
    std::vector<std::string> hex;
    for (const auto& text : texts) {
        hex.push_back(test::to_hex(text));
    }
    return hex;
}

// Arguments that a command interpreter or the runtime's splitting would change.
struct NastyArgument {
    // Shown by SCOPED_TRACE when an argument is run on its own.
    const char* name;
    std::string text;
    // Wine's cmd.exe expands % differently from Windows' (it reads %cd:~,% as no variable and
    // rescans what it substituted), so what stops %NAME% on Windows cannot be seen there.
    bool percent = false;
};

// &, |, <, >, ^, parentheses and ! are cmd.exe syntax. Quotes, backslashes before a quote, a
// trailing backslash and the empty argument test the runtime's splitting; an empty argument must
// still count toward argc.
const std::vector<NastyArgument> NASTY_ARGUMENTS = {
    {"ampersand", "a&b"},
    {"pipe", "x|y"},
    {"redirections", "<in >out 2>&1"},
    {"caret", "^caret^^"},
    {"blanks", "two  words\tand tab"},
    {"quotes", "say \"hi there\""},
    {"lone_quote", "\""},
    {"quote_after_backslashes", "a\\\\\"b"},
    {"trailing_backslash", "C:\\folder\\"},
    {"backslashes_inside", "C:\\a\\\\b"},
    {"empty", ""},
    {"parentheses_and_bang", "(echo !x! & exit)"},
    {"chinese", "修复测试 “引号”"},
    {"emoji", "🙂 ok"},
    {"variable", "%PATH%", true},
    {"percent", "100% done %", true},
    {"variable_in_quotes", "\"%OS%\" & echo", true},
};

class Launch : public testing::TestWithParam<const char*> {};

// The same table through a program and through a batch script that hands its arguments on
// (as npm's codex.cmd does), in one command line: arguments must also not run into each other.
TEST_P(Launch, NastyArgumentsArriveUnchanged) {
    const std::string program = GetParam();
    const bool batch = program.ends_with(".cmd");
    std::vector<std::string> arguments;
    for (const auto& argument : NASTY_ARGUMENTS) {
        // Under Wine the batch run leaves out the % entries; argc is checked against this
        // shortened list, so the count stays consistent.
        if (!(batch && argument.percent && test::under_wine())) {
            arguments.push_back(argument.text);
        }
    }
    const Output output = run(spec_for(test::win32_program(program), arguments));
    EXPECT_EQ(output.exit_code, 0);
    EXPECT_EQ(output.values("argc"), std::vector<std::string>{std::to_string(arguments.size())});
    EXPECT_EQ(output.values("arg"), hex_all(arguments));
    // The skip comes after the checks, so the remaining arguments are still verified but the run
    // is marked incomplete.
    if (batch && test::under_wine()) {
        GTEST_SKIP() << "Wine's cmd.exe expands % unlike Windows; the arguments with % were left "
                        "out under Wine";
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, Launch,
                         testing::Values("print_arguments.exe", "print_arguments.cmd"),
                         [](const auto& info) {
                             // Names the instances program and batch_script so that a failure
                             // shows which route broke.
                             return std::string(info.param).ends_with(".cmd") ? "batch_script"
                                                                              : "program";
                         });

// One argument per run singles out the entry a batch script mishandles, which the joined run
// cannot do.
TEST(Launch, EachNastyArgumentAloneThroughTheBatchScript) {
    for (const auto& argument : NASTY_ARGUMENTS) {
        if (argument.percent && test::under_wine()) {
            continue;
        }
        SCOPED_TRACE(argument.name);
        const Output output =
            run(spec_for(test::win32_program("print_arguments.cmd"), {argument.text}));
        EXPECT_EQ(output.values("arg"), hex_all({argument.text}));
    }
}

TEST(Launch, LineBreaksReachProgramsButAreRefusedForBatchScripts) {
    const std::string text = "first line\n\nsecond line\r\n";
    const Output output = run(spec_for(test::win32_program("print_arguments.exe"), {text}));
    // A program gets the line breaks, the empty line and the CR LF unchanged.
    EXPECT_EQ(output.values("arg"), hex_all({text}));

    // cmd.exe ends a command at a line break; cutting the prompt there would run another one.
    for (const char* broken : {"a\nb", "a\rb"}) {
        EXPECT_THROW(platform::ChildProcess::start(
                         spec_for(test::win32_program("print_arguments.cmd"), {broken})),
                     std::invalid_argument)
            << test::to_hex(broken);
    }
    // A NUL cannot be carried in a command line, so even a program refuses it before starting.
    EXPECT_THROW(platform::ChildProcess::start(spec_for(test::win32_program("print_arguments.exe"),
                                                        {std::string("a\0b", 3)})),
                 std::invalid_argument);
}

TEST(Launch, UnicodeFoldersEnvironmentNullInputAndJoinedOutput) {
    test::TempDir temp;
    // Wine's cmd.exe reads a % in the script's own folder (from %~dp0) as the start of a
    // variable; Windows' does not.
    const fs::path folder =
        temp.path() /
        platform::utf8_to_path(test::under_wine() ? "项目 & (copy)" : "项目 & (copy) 100%");
    // The folder name mixes a blank, &, parentheses and Chinese text, plus a % outside Wine, so
    // starting from it tests the quoting of the path itself.
    fs::create_directories(folder);
    const fs::path program = folder / platform::utf8_to_path("打印参数.exe");
    fs::copy_file(test::win32_program("print_arguments.exe"), program);
    // cmd.exe reads a script in the console's code page, so the script itself stays ASCII.
    fs::copy_file(test::win32_program("print_arguments.exe"), folder / "print_arguments.exe");
    fs::copy_file(test::win32_program("print_arguments.cmd"), folder / "print.cmd");

    // The same checks run for a program with a Chinese name and for a script, and both must hand
    // back the exit code 7 set through the environment.
    for (const fs::path& started : {program, folder / "print.cmd"}) {
        SCOPED_TRACE(platform::path_to_utf8(started));
        platform::LaunchSpec spec = spec_for(started, {"x"});
        spec.working_directory = folder;
        // Non-ASCII text and an = sign in the value must reach the child intact.
        spec.environment["QM_PROBE"] = "值 = value";
        spec.environment["QM_EXIT_CODE"] = "7";
        const Output output = run(spec);
        EXPECT_EQ(output.exit_code, 7);
        EXPECT_EQ(output.values("cwd"), hex_all({platform::path_to_utf8(folder)}));
        EXPECT_EQ(output.values("probe"), hex_all({"值 = value"}));
        // Standard input is the null device, which the child reports as empty.
        EXPECT_EQ(output.values("stdin"), std::vector<std::string>{"empty"});
        // The error line arrives among the output lines because both streams share one pipe.
        EXPECT_NE(std::find(output.lines.begin(), output.lines.end(), "on standard error"),
                  output.lines.end());
    }

    // Only the given environment: a variable of ours that the launch leaves out is not there.
    ::SetEnvironmentVariableW(L"QM_PROBE", L"ours");
    // The parent has QM_PROBE set, yet the child must report it unset, since it gets only
    // spec.environment.
    platform::LaunchSpec spec = spec_for(program, {});
    spec.environment.erase("QM_PROBE");
    EXPECT_EQ(run(spec).values("probe"), std::vector<std::string>{"unset"});
    ::SetEnvironmentVariableW(L"QM_PROBE", nullptr);
}

TEST(Launch, StartFailuresCarryTheSystemMessageAndThePath) {
    test::TempDir temp;
    // Returns the exception text, or started if none came; only runtime_error is caught.
    const auto message_of = [](const platform::LaunchSpec& spec) {
        try {
            platform::ChildProcess::start(spec);
        } catch (const std::runtime_error& error) {
            return std::string(error.what());
        }
        return std::string("started");
    };
    const std::string missing_program =
        message_of(spec_for(temp.path() / platform::utf8_to_path("没有.exe"), {}));
    // The quote right after the name shows the message carries the whole path, ending with the
    // file name.
    EXPECT_NE(missing_program.find("没有.exe'"), std::string::npos) << missing_program;

    platform::LaunchSpec no_folder = spec_for(test::win32_program("print_arguments.exe"), {});
    no_folder.working_directory = temp.path() / "missing";
    const std::string missing_folder = message_of(no_folder);
    EXPECT_NE(missing_folder.find("missing'"), std::string::npos) << missing_folder;

    platform::LaunchSpec file_folder = no_folder;
    file_folder.working_directory = test::win32_program("print_arguments.exe");
    // A file given as the working folder must also fail to start.
    EXPECT_NE(message_of(file_folder), "started");
}

TEST(Launch, TerminateEndsTheWholeTreeAndUnblocksTheReader) {
    auto process =
        platform::ChildProcess::start(spec_for(test::win32_program("spawn_tree.exe"), {"2"}));
    std::set<long> pids;
    std::string line;
    // Each pid line starts with pid and a blank, four characters that substr(4) drops; with
    // argument 2 the test expects three pids, the program's own among them.
    while (pids.size() < 3 && process->read_line(line)) {
        pids.insert(std::stol(line.substr(4)));
    }
    ASSERT_EQ(pids.size(), 3u);
    EXPECT_TRUE(pids.count(process->pid()));
    EXPECT_TRUE(process->running());

    // The reader blocks until every holder of the pipe (the grandchildren too) is gone.
    std::atomic<bool> reader_done = false;
    std::thread reader([&] {
        std::string rest;
        while (process->read_line(rest)) {
        }
        reader_done = true;
    });
    // terminate reports true while the tree runs and false once it has ended, as checked below.
    EXPECT_TRUE(process->terminate());
    EXPECT_TRUE(test::wait_until([&] { return reader_done.load(); }, 10s));
    reader.join();
    // A tree ended by terminate reports exit code 1.
    EXPECT_EQ(process->wait(), 1);
    EXPECT_FALSE(process->running());
    EXPECT_FALSE(process->terminate());
    // No pid seen earlier may still be in the process list.
    for (const auto& info : platform::list_processes(false)) {
        EXPECT_FALSE(pids.count(info.pid)) << info.name << " " << info.pid << " lives on";
    }
}

// Leaving the block destroys the ChildProcess while its program still runs; with argument 1 two
// pids are reported, and neither may outlive the object.
TEST(Launch, DestroyingARunningChildEndsItsTree) {
    std::set<long> pids;
    {
        auto process =
            platform::ChildProcess::start(spec_for(test::win32_program("spawn_tree.exe"), {"1"}));
        std::string line;
        while (pids.size() < 2 && process->read_line(line)) {
            pids.insert(std::stol(line.substr(4)));
        }
    }
    ASSERT_EQ(pids.size(), 2u);
    for (const auto& info : platform::list_processes(false)) {
        EXPECT_FALSE(pids.count(info.pid)) << info.pid << " lives on";
    }
}

TEST(FindExecutable, BareNamesTakeTheProgramExtensionsInOrder) {
    test::TempDir temp;
    const fs::path first = temp.path() / "first";
    const fs::path second = temp.path() / platform::utf8_to_path("第二;folder");
    fs::create_directories(first);
    fs::create_directories(second);
    // npm puts a shell script without extension beside codex.cmd; Windows cannot run it.
    test::write_text(first / "codex", "#!/bin/sh\n");
    test::write_text(second / "codex.cmd", "@echo off\r\n");
    test::write_text(second / "codex.exe", "");
    fs::create_directories(first / "tool.exe");  // a folder is no program
    test::write_text(second / "tool.exe", "");
    // The search list has an empty entry and a quoted folder whose name contains ;, which the
    // quotes keep from splitting.
    const std::string search =
        platform::path_to_utf8(first) + ";;\"" + platform::path_to_utf8(second) + "\"";

    test::ScopedEnv pathext("PATHEXT", ".COM;.EXE;.BAT;.CMD");
    // The extensionless codex in first is passed over. In second, .EXE comes before .CMD in
    // PATHEXT, and the extension is appended as PATHEXT spells it.
    EXPECT_EQ(platform::find_executable("codex", search), second / "codex.EXE");
    // A name that already carries a listed extension is searched as given, keeping its case.
    EXPECT_EQ(platform::find_executable("codex.cmd", search), second / "codex.cmd");
    EXPECT_EQ(platform::find_executable("CODEX.CMD", search), second / "CODEX.CMD");
    // first/tool.exe is a folder, so the search goes on to second.
    EXPECT_EQ(platform::find_executable("tool.exe", search), second / "tool.exe");
    EXPECT_EQ(platform::find_executable("missing", search), std::nullopt);
    {
        test::ScopedEnv cmd_first("PATHEXT", ".CMD;.EXE");
        EXPECT_EQ(platform::find_executable("codex", search), second / "codex.CMD");
    }
    const std::string given = platform::path_to_utf8(second / "codex.cmd");
    // A full path with an empty search list comes back as given when it carries a program
    // extension; the path to the extensionless file gives nullopt.
    EXPECT_EQ(platform::find_executable(given, std::string()), second / "codex.cmd");
    EXPECT_EQ(platform::find_executable(platform::path_to_utf8(first / "codex"), std::string()),
              std::nullopt);
}

TEST(Environment, VariablesAreReadFromTheSystemBlockInUtf8) {
    test::ScopedEnv set("QM_测试", "值");
    test::ScopedEnv empty("QM_EMPTY", "");
    EXPECT_EQ(platform::get_env("QM_测试"), "值");
    EXPECT_EQ(platform::get_env("qm_测试"), "值");  // names ignore case on Windows
    // An empty value still counts as set; only a variable never set gives nullopt.
    EXPECT_EQ(platform::get_env("QM_EMPTY"), "");
    EXPECT_EQ(platform::get_env("QM_NEVER_SET"), std::nullopt);
    const platform::Environment all = platform::current_environment();
    EXPECT_EQ(all.at("QM_测试"), "值");
    // No entry may have an empty name or a name starting with =, the form of the system's hidden
    // per-drive entries such as =C:.
    for (const auto& [name, value] : all) {
        EXPECT_FALSE(name.empty() || name.front() == '=') << name;
    }
}

TEST(CapturedRun, StreamsApartExitCodeAndArgumentsThroughProgramsAndScripts) {
    for (const char* program : {"print_arguments.exe", "print_arguments.cmd"}) {
        platform::LaunchSpec spec =
            spec_for(test::win32_program(program), {"a&b |c", "修复 \"x\""});
        spec.environment["QM_EXIT_CODE"] = "7";
        // The limit is 1 << 20 = 1,048,576 bytes with a 60 s time-out, far above what this run
        // writes.
        const platform::CapturedRun run = platform::run_captured(spec, 60s, 1 << 20);
        EXPECT_EQ(run.exit_code, 7) << program;
        EXPECT_FALSE(run.timed_out);
        EXPECT_FALSE(run.output_cut);
        // The newline right after the hex shows that nothing was joined to the end of the first
        // argument.
        EXPECT_NE(run.standard_output.find("arg " + test::to_hex("a&b |c") + "\n"),
                  std::string::npos)
            << program << ": " << run.standard_output;
        EXPECT_NE(run.standard_output.find("arg " + test::to_hex("修复 \"x\"")), std::string::npos);
        EXPECT_NE(run.standard_output.find("stdin empty"), std::string::npos);
        // Unlike run, standard error stays apart: its line is absent from standard output and
        // makes up all of standard_error.
        EXPECT_EQ(run.standard_output.find("on standard error"), std::string::npos);
        EXPECT_EQ(run.standard_error, "on standard error\n") << program;
    }
}

TEST(CapturedRun, OutputBeyondTheLimitIsDroppedWhileTheProgramRunsToItsEnd) {
    const platform::CapturedRun run = platform::run_captured(
        spec_for(test::win32_program("print_arguments.exe"), {std::string(5000, 'x')}), 60s, 64);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.standard_output.size(), 64u);
    EXPECT_EQ(run.standard_output.rfind("argc 1", 0), 0u);
    EXPECT_EQ(run.standard_error, "on standard error\n");
    EXPECT_TRUE(run.output_cut);
    EXPECT_FALSE(run.timed_out);
}

TEST(CapturedRun, TheTimeOutEndsTheWholeTree) {
    const auto started = std::chrono::steady_clock::now();
    const platform::CapturedRun run = platform::run_captured(
        spec_for(test::win32_program("spawn_tree.exe"), {"1"}), 10s, 1 << 20);
    // The tree waits to be ended, so finishing well under 40 s shows that the 10 s time-out ended
    // it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.exit_code, 1);
    std::set<long> pids;
    // Collects each number that follows pid and a blank anywhere in the captured output; searching
    // on from at + 4 skips the match just read.
    for (std::size_t at = run.standard_output.find("pid "); at != std::string::npos;
         at = run.standard_output.find("pid ", at + 4)) {
        pids.insert(std::stol(run.standard_output.substr(at + 4)));
    }
    // The program and the child it started both waited to be ended.
    EXPECT_EQ(pids.size(), 2u) << run.standard_output;
    for (const auto& info : platform::list_processes(false)) {
        EXPECT_FALSE(pids.count(info.pid)) << info.pid << " lives on";
    }
}

TEST(CapturedRun, AProgramThatCannotStartThrows) {
    // A program that cannot start throws instead of returning a CapturedRun.
    EXPECT_THROW(
        platform::run_captured(spec_for(fs::temp_directory_path() / "no-such.exe", {}), 10s, 1024),
        std::runtime_error);
}

}  // namespace
}  // namespace qm
