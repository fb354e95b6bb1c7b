// Saves that a kill interrupts: the file itself always stays whole, and the temporary file a
// killed writer leaves behind goes at the next save of the same file, while a writer that is
// still alive keeps its own and other files' names are never touched.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "platform/files.h"
#include "platform/process.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// The writer's own temporaries: "<file>.<8 lower-case hex digits>.tmp".
std::set<std::string> temporaries_of(const fs::path& folder, const std::string& file) {
    std::set<std::string> found;
    for (const auto& name : names_in(folder)) {
        if (name.size() != file.size() + 13 || !name.starts_with(file + ".") ||
            !name.ends_with(".tmp")) {
            continue;
        }
        const std::string digits = name.substr(file.size() + 1, 8);
        if (digits.find_first_not_of("0123456789abcdef") == std::string::npos) {
            found.insert(name);
        }
    }
    return found;
}

// Whether some process holds the lock a writer keeps on its temporary.
bool locked(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

struct CaughtWriter {
    std::unique_ptr<platform::ChildProcess> process;
    std::string temporary;  // the name of the temporary it was writing
};

class AtomicWriteTest : public testing::Test {
  protected:
    // A writer saving config.json over and over, frozen while one of its temporaries exists
    // and is locked (so it is caught mid-save). Temporaries in `known` are others' already.
    CaughtWriter writer_caught_mid_save(const std::set<std::string>& known) {
        platform::LaunchSpec spec;
        spec.executable = test::fake_program_dir("atomic_writer") / "atomic_writer";
        spec.arguments = {file_.string(), std::to_string(4 << 20)};
        spec.environment = platform::current_environment();
        spec.working_directory = dir_.path();
        CaughtWriter caught{platform::ChildProcess::start(spec), {}};
        const auto pid = static_cast<pid_t>(caught.process->pid());
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (temporaries_of(dir_.path(), "config.json").size() <= known.size()) {
                std::this_thread::yield();
                continue;
            }
            ::kill(pid, SIGSTOP);
            // Frozen now: a new temporary still there is the one it is writing, once it is
            // past the instant between the temporary's creation and its lock.
            for (const auto& name : temporaries_of(dir_.path(), "config.json")) {
                if (!known.count(name) && locked(dir_ / name)) {
                    caught.temporary = name;
                    return caught;
                }
            }
            ::kill(pid, SIGCONT);
        }
        ADD_FAILURE() << "the writer was never caught in the middle of a save";
        return caught;
    }

    test::TempDir dir_{"qm-atomic"};
    fs::path file_ = dir_ / "config.json";
};

TEST_F(AtomicWriteTest, TemporariesOfKilledWritersGoAtTheNextSaveAndNothingElse) {
    // Names that only look alike, and another file's leftover, stay.
    const std::set<std::string> others{"secrets.json.0123abcd.tmp", "config.json.tmp",
                                       "config.json.backup.tmp", "config.json.0123ABCD.tmp",
                                       "xconfig.json.0123abcd.tmp"};
    for (const auto& name : others) {
        test::write_text(dir_ / name, "keep");
    }

    // Three writers caught in the middle of a save: while frozen each holds its temporary,
    // so the saves of the ones after it leave it alone.
    std::vector<CaughtWriter> writers;
    std::set<std::string> caught;
    for (int i = 0; i < 3; ++i) {
        writers.push_back(writer_caught_mid_save(caught));
        ASSERT_FALSE(writers.back().temporary.empty());
        caught.insert(writers.back().temporary);
    }
    ASSERT_EQ(temporaries_of(dir_.path(), "config.json"), caught);

    // Two of them die as a kill -9 ends them; the last stays frozen mid-save.
    for (int i = 0; i < 2; ++i) {
        writers[i].process->terminate();
        writers[i].process->wait();
    }
    platform::write_file_atomically(file_, "saved");
    EXPECT_EQ(test::read_text(file_), "saved");
    std::set<std::string> expected = others;
    expected.insert("config.json");
    expected.insert(writers[2].temporary);  // its writer still holds it
    EXPECT_EQ(names_in(dir_.path()), expected);

    // Once that writer is killed too, its temporary is stale as well.
    writers[2].process->terminate();
    writers[2].process->wait();
    platform::write_file_atomically(file_, "again");
    expected.erase(writers[2].temporary);
    EXPECT_EQ(names_in(dir_.path()), expected);
    EXPECT_EQ(test::read_text(file_), "again");
}

}  // namespace
}  // namespace qm
