// Every reader of a file the program does not own alone, against what a user's disk may hold
// under that name: no hang on a pipe, no endless read of a device, no huge allocation, the
// reader's own behaviour for an unreadable file, and links written through, never replaced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/codex_config.h"
#include "core/secret_store.h"
#include "core/settings.h"
#include "platform/file_reader.h"
#include "platform/secret_protection.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each kind is a thing a user's disk may hold under the name the program reads or writes.
enum class Kind {
    regular,
    empty,
    huge_sparse,
    fifo,
    dev_zero_link,
    dangling_link,
    directory,
    link_to_directory
};

// Names print the parameter in test names and failure output; ALL_KINDS is built from this table,
// so a kind added here joins every suite below.
const std::vector<std::pair<Kind, const char*>> KIND_NAMES{
    {Kind::regular, "regular"},
    {Kind::empty, "empty"},
    {Kind::huge_sparse, "huge_sparse"},
    {Kind::fifo, "fifo"},
    {Kind::dev_zero_link, "dev_zero_link"},
    {Kind::dangling_link, "dangling_link"},
    {Kind::directory, "directory"},
    {Kind::link_to_directory, "link_to_directory"},
};

const std::vector<Kind> ALL_KINDS = [] {
    std::vector<Kind> kinds;
    for (const auto& [kind, name] : KIND_NAMES)
        kinds.push_back(kind);
    return kinds;
}();

std::string kind_name(Kind kind) {
    for (const auto& [known, name] : KIND_NAMES) {
        if (known == kind)
            return name;
    }
    // Only reached for a kind left out of KIND_NAMES.
    return "?";
}

// gtest finds this PrintTo by argument-dependent lookup in qm and uses it to print the parameter.
void PrintTo(Kind kind, std::ostream* out) {
    *out << kind_name(kind);
}

// Far beyond every bound, and no disk space spent on it.
constexpr off_t HUGE_SIZE = off_t{8} << 30;

// What the name stands for afterwards, to show it was left alone.
std::string describe(const fs::path& path) {
    std::error_code ec;
    // symlink_status is taken first so a link is described as a link rather than as what it leads
    // to; the error_code overloads let a missing name fall through to "nothing".
    const fs::file_status link = fs::symlink_status(path, ec);
    if (fs::is_symlink(link)) {
        return "link to " + fs::read_symlink(path).string();
    }
    const fs::file_status status = fs::status(path, ec);
    if (fs::is_fifo(status))
        return "fifo";
    if (fs::is_directory(status))
        return "directory";
    // The size is part of the description so a write that changed the file shows up; "abc" gives
    // "file of 3 bytes".
    if (fs::is_regular_file(status))
        return "file of " + std::to_string(fs::file_size(path)) + " bytes";
    return "nothing";
}

// Puts a thing of that kind under `path`; `content` is what a regular file holds. The dangling
// link leads to `path` + ".target" beside it.
void place(Kind kind, const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    switch (kind) {
        case Kind::regular:
            test::write_text(path, content);
            break;
        case Kind::empty:
            test::write_text(path, "");
            break;
        case Kind::huge_sparse:
            test::write_text(path, "");
            // Grows the empty file to 8 << 30 = 8589934592 bytes without writing them, so no
            // blocks are used.
            ASSERT_EQ(::truncate(path.c_str(), HUGE_SIZE), 0);
            break;
        case Kind::fifo:
            // A FIFO with no writer: opening it for reading blocks until one appears, which is the
            // hang without_hanging guards against.
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        case Kind::dev_zero_link:
            // Reads through this link never reach end of file.
            fs::create_symlink("/dev/zero", path);
            break;
        case Kind::dangling_link:
            // The target is relative, so it resolves beside the link: "file" leads to
            // "file.target", which does not exist until something writes through the link.
            fs::create_symlink(path.filename().string() + ".target", path);
            break;
        case Kind::directory:
            fs::create_directories(path);
            break;
        case Kind::link_to_directory:
            fs::create_directories(path.string() + ".folder");
            fs::create_symlink(path.filename().string() + ".folder", path);
            break;
    }
}

// Must build the same name that place gives the dangling link.
fs::path dangling_target(const fs::path& path) {
    return path.string() + ".target";
}

// Runs `read`; should it block on the pipe at `fifo`, the test fails after a deadline and a
// writer that comes and goes sets the reader free again.
template <typename Read>
void without_hanging(const fs::path& fifo, Read&& read) {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        // The watchdog waits 20 seconds for done; on timeout it records the failure and opens the
        // FIFO for writing without blocking, which succeeds only while a reader has it open, and
        // closing that writer gives the blocked reader end of file so read() returns.
        if (!done_changed.wait_for(lock, 20s, [&] { return done; })) {
            ADD_FAILURE() << "the reader blocked on " << fifo;
            // Unlocked before opening so the main thread can set done as soon as read() returns.
            lock.unlock();
            const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
        }
    });
    // read runs on the calling thread, so its own assertions and exceptions belong to the test.
    read();
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    done_changed.notify_all();
    // Joined before returning because the watchdog refers to this function's locals.
    watchdog.join();
}

class LocalFileKinds : public testing::TestWithParam<Kind> {
  protected:
    Kind kind() const { return GetParam(); }
    // These three are regular files, whatever their size.
    bool regular_or_empty_or_sparse() const {
        return kind() == Kind::regular || kind() == Kind::empty || kind() == Kind::huge_sparse;
    }
    // Names that are no regular file (and lead to none) are never replaced by a write.
    bool no_regular_file() const {
        // The dangling link is left out: a write through it creates a regular file at its target.
        return kind() == Kind::fifo || kind() == Kind::dev_zero_link || kind() == Kind::directory ||
               kind() == Kind::link_to_directory;
    }

    // Each test gets its own temporary folder, so the kinds never share a name.
    test::TempDir dir_{"qm-local-files"};
};

std::string kind_param_name(const testing::TestParamInfo<Kind>& info) {
    return kind_name(info.param);
}

// ---- the reader itself ----

class FileReaderKinds : public LocalFileKinds {};

// The bound is 1024 bytes, which the message renders as 1 KiB.
TEST_P(FileReaderKinds, ReadsOnlyRegularFilesWithinTheBound) {
    const fs::path path = dir_ / "file";
    place(kind(), path, "abc");
    const std::string before = describe(path);
    std::optional<std::string> content;
    std::optional<platform::FileReadError::Reason> refused;
    std::string message;
    without_hanging(path, [&] {
        try {
            content = platform::read_local_file(path, 1024);
        } catch (const platform::FileReadError& error) {
            refused = error.reason();
            message = error.what();
        }
    });
    switch (kind()) {
        case Kind::regular:
            EXPECT_EQ(content, "abc");
            break;
        case Kind::empty:
            EXPECT_EQ(content, "");
            break;
        // A missing file reads as no content and no error, the same as a first start.
        case Kind::dangling_link:
            EXPECT_FALSE(content) << "nothing is there yet";
            EXPECT_FALSE(refused) << message;
            break;
        case Kind::huge_sparse:
            EXPECT_EQ(refused, platform::FileReadError::Reason::too_large);
            EXPECT_EQ(message, "larger than 1 KiB: '" + path.string() + "'");
            break;
        // The FIFO, the /dev/zero link, the directory and the link to one are all refused as not
        // regular, a followed link included.
        default:
            EXPECT_EQ(refused, platform::FileReadError::Reason::not_regular);
            EXPECT_EQ(message, "not a regular file: '" + path.string() + "'");
    }
    // Reading never changes what the name stands for.
    EXPECT_EQ(describe(path), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileReaderKinds, testing::ValuesIn(ALL_KINDS), kind_param_name);

// ---- config.json ----

class SettingsFileKinds : public LocalFileKinds {};

TEST_P(SettingsFileKinds, UnreadableGivesDefaultsAndLinksAreWrittenThrough) {
    const fs::path path = dir_ / "config.json";
    place(kind(), path, R"({"theme": "light"})");
    const std::string before = describe(path);
    std::optional<AppSettings> settings;
    without_hanging(path, [&] { settings.emplace(load_settings(path)); });
    ASSERT_TRUE(settings);
    // Only the regular file supplies its theme; every other kind loads the default, which the
    // expectation here gives as "dark".
    EXPECT_EQ(settings->theme, kind() == Kind::regular ? "light" : "dark");

    // On a first start through a dangling link, the defaults are written to the link's target.
    if (kind() == Kind::dangling_link) {
        // First start: the defaults go where the link leads, and the link stays.
        EXPECT_EQ(describe(path), before);
        EXPECT_EQ(test::read_text(dangling_target(path)), settings->serialize());
    } else {
        EXPECT_EQ(describe(path), before) << "the file is left as it was";
    }

    settings->theme = "light";
    // Saving over a name that is no regular file throws and leaves the name as it was.
    if (no_regular_file()) {
        EXPECT_THROW(settings->save(), std::runtime_error);
        EXPECT_EQ(describe(path), before);
        return;
    }
    // A regular, empty or huge file is rewritten in place; a dangling link is written through to
    // its target.
    settings->save();
    EXPECT_EQ(load_settings(path).theme, "light");
    if (kind() == Kind::dangling_link) {
        EXPECT_EQ(describe(path), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SettingsFileKinds, testing::ValuesIn(ALL_KINDS), kind_param_name);

// ---- secrets.json ----

class SecretsFileKinds : public LocalFileKinds {};

TEST_P(SecretsFileKinds, UnreadableReadsEmptyAndLinksAreWrittenThrough) {
    const fs::path path = dir_ / "data/secrets.json";
    fs::create_directories(path.parent_path());
    // A real stored value, so a readable file shows it.
    {
        // The content placed below is what SecretStore itself wrote, so the regular case holds a
        // value it can read back.
        SecretStore writer(dir_ / "data/original.json");
        writer.set("codex_api_key", "sk-stored");
    }
    place(kind(), path, test::read_text(dir_ / "data/original.json"));
    const std::string before = describe(path);
    SecretStore store(path);
    std::string value;
    without_hanging(path, [&] { value = store.get("codex_api_key"); });
    // Only the regular file yields the stored key; every other kind reads as an empty string.
    EXPECT_EQ(value, kind() == Kind::regular ? "sk-stored" : "");
    EXPECT_EQ(describe(path), before);

    if (no_regular_file()) {
        EXPECT_THROW(store.set("feishu_app_secret", "s"), std::runtime_error);
        EXPECT_EQ(describe(path), before);
        return;
    }
    store.set("feishu_app_secret", "s");
    EXPECT_EQ(store.get("feishu_app_secret"), "s");
    if (kind() == Kind::dangling_link) {
        EXPECT_EQ(describe(path), before);
        EXPECT_TRUE(fs::is_regular_file(dangling_target(path)));
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, SecretsFileKinds, testing::ValuesIn(ALL_KINDS), kind_param_name);

// ---- secrets.key ----

class KeyFileKinds : public LocalFileKinds {};

TEST_P(KeyFileKinds, OnlyTheUsersOwnRegularFileIsAKey) {
    const fs::path folder = dir_ / "data";
    // The protection is made for the data folder before any key is placed there.
    const auto protection = platform::user_secret_protection(folder);
    std::string blob;
    {
        // A key of our own, made the usual way, is the regular case.
        test::TempDir other{"qm-key"};
        // The key and the blob come from another folder, so the blob can only be opened with the
        // key copied in below.
        const auto maker = platform::user_secret_protection(other.path());
        blob = maker->protect("secret");
        place(kind(), folder / "secrets.key", test::read_text(other / "secrets.key"));
        if (kind() == Kind::regular)
            ::chmod((folder / "secrets.key").c_str(), 0600);
    }
    const fs::path key = folder / "secrets.key";
    const std::string before = describe(key);
    std::optional<std::string> plain;
    without_hanging(key, [&] { plain = protection->unprotect(blob); });
    // Every kind except the regular file gives nullopt instead of throwing.
    EXPECT_EQ(plain, kind() == Kind::regular ? std::optional<std::string>("secret") : std::nullopt);

    std::string message;
    without_hanging(key, [&] {
        try {
            protection->protect("x");
        } catch (const std::runtime_error& error) {
            message = error.what();
        }
    });
    if (kind() == Kind::regular) {
        EXPECT_EQ(message, "");
    } else if (regular_or_empty_or_sparse()) {
        EXPECT_EQ(message, "密钥文件无效: '" + key.string() + "'");
    } else {
        // Links are never followed to a key, so every link counts as no regular file.
        EXPECT_EQ(message, "not a regular file: '" + key.string() + "'");
    }
    EXPECT_EQ(describe(key), before);
}

INSTANTIATE_TEST_SUITE_P(Kinds, KeyFileKinds, testing::ValuesIn(ALL_KINDS), kind_param_name);

// ---- Codex's config.toml ----

class CodexConfigFileKinds : public LocalFileKinds {
  protected:
    // Backups are the files in codex/ whose names start with "config.quenmoral-".
    std::vector<fs::path> backups() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(dir_ / "codex")) {
            if (entry.path().filename().string().starts_with("config.quenmoral-"))
                found.push_back(entry.path());
        }
        return found;
    }
};

TEST_P(CodexConfigFileKinds, UnreadableIsRefusedUntouchedAndLinksAreWrittenThrough) {
    const fs::path path = dir_ / "codex/config.toml";
    place(kind(), path, "model = \"o3\"\n");
    const std::string before = describe(path);
    AppSettings settings(default_settings_values(), dir_ / "config.json");
    SecretStore secrets(dir_ / "data/secrets.json");
    CodexConfigManager manager(settings, secrets, path);
    std::string message;
    without_hanging(path, [&] {
        try {
            manager.apply("https://api.example.com/v1", "sk-abc", "gpt-5");
        } catch (const std::runtime_error& error) {
            message = error.what();
        }
    });
    // Non-regular names and the huge file are refused before anything is written: no backup, no
    // stored key, the name untouched.
    if (no_regular_file() || kind() == Kind::huge_sparse) {
        EXPECT_EQ(message, "现有 Codex 配置文件无法读取，请先修复 config.toml");
        EXPECT_EQ(describe(path), before);
        EXPECT_TRUE(backups().empty()) << "nothing could be copied";
        EXPECT_EQ(secrets.get("codex_api_key"), "");
        return;
    }
    EXPECT_EQ(message, "");
    if (kind() == Kind::dangling_link) {
        EXPECT_EQ(describe(path), before);
    }
    // Through a dangling link the new config lands at the link's target.
    const fs::path written = kind() == Kind::dangling_link ? dangling_target(path) : path;
    EXPECT_NE(test::read_text(written).find("[model_providers.quenmoral]"), std::string::npos);
    // A dangling link had nothing to copy, so it gets no backup; the regular and empty files each
    // get one.
    EXPECT_EQ(backups().size(), kind() == Kind::dangling_link ? 0u : 1u);
    EXPECT_EQ(secrets.get("codex_api_key"), "sk-abc");
}

INSTANTIATE_TEST_SUITE_P(Kinds, CodexConfigFileKinds, testing::ValuesIn(ALL_KINDS),
                         kind_param_name);

// ---- line by line, for files that can be long ----

struct LineCase {
    const char* name;
    std::string content;
    // cut is true when the line ran past the bound and was shortened.
    std::vector<std::pair<std::string, bool>> lines;  // text, cut
};

void PrintTo(const LineCase& c, std::ostream* out) {
    *out << c.name;
}

class LineReaderCases : public testing::TestWithParam<LineCase> {};

TEST_P(LineReaderCases, LinesWithinTheBound) {
    test::TempDir dir{"qm-lines"};
    test::write_text(dir / "rollout.jsonl", GetParam().content);
    // A bound of 4 bytes per line: "abcdefgh" gives "abcd", cut, and the rest of that line is
    // skipped up to its newline.
    auto reader = platform::LineReader::open(dir / "rollout.jsonl", 4);
    ASSERT_TRUE(reader);
    std::vector<std::pair<std::string, bool>> lines;
    std::string line;
    bool cut = false;
    // next() returns false at end of file; a final line without a newline is still returned.
    while (reader->next(line, cut)) {
        lines.emplace_back(line, cut);
    }
    EXPECT_EQ(lines, GetParam().lines);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineReaderCases,
    testing::Values(
        LineCase{"empty_file", "", {}},
        LineCase{"last_line_without_feed", "ab\ncd", {{"ab", false}, {"cd", false}}},
        LineCase{"blank_lines_count", "\n\nab\n", {{"", false}, {"", false}, {"ab", false}}},
        LineCase{
            "carriage_returns_end_lines_too", "ab\r\nabcd\r\n", {{"ab", false}, {"abcd", false}}},
        LineCase{"long_line_is_cut_and_its_rest_skipped",
                 "abcdefgh\nxy\n",
                 {{"abcd", true}, {"xy", false}}},
        LineCase{"exactly_the_bound", "abcd\nabcde\n", {{"abcd", false}, {"abcd", true}}},
        // A line far longer than any buffer: still one line, cut.
        LineCase{"line_longer_than_a_read",
                 std::string(300000, 'x') + "\nz",
                 {{"xxxx", true}, {"z", false}}}),
    [](const auto& info) { return std::string(info.param.name); });

class LineReaderKinds : public LocalFileKinds {};

TEST_P(LineReaderKinds, OpensOnlyRegularFiles) {
    const fs::path path = dir_ / "rollout.jsonl";
    place(kind(), path, "{}\n");
    std::optional<platform::LineReader> reader;
    std::optional<platform::FileReadError::Reason> refused;
    without_hanging(path, [&] {
        try {
            // Only a per-line bound, so file size alone never refuses a file here.
            reader = platform::LineReader::open(path, platform::ROLLOUT_LINE_LIMIT);
        } catch (const platform::FileReadError& error) {
            refused = error.reason();
        }
    });
    if (regular_or_empty_or_sparse()) {
        // A line bound, no file bound: even the huge file opens; its lines are read in turn.
        ASSERT_TRUE(reader);
        std::string line;
        bool cut = false;
        if (kind() == Kind::regular) {
            ASSERT_TRUE(reader->next(line, cut));
            EXPECT_EQ(line, "{}");
        } else if (kind() == Kind::empty) {
            EXPECT_FALSE(reader->next(line, cut));
        }
    } else if (kind() == Kind::dangling_link) {
        EXPECT_FALSE(reader);
        EXPECT_FALSE(refused);
    } else {
        // Every other kind, links to devices and directories included, is refused as not regular.
        EXPECT_EQ(refused, platform::FileReadError::Reason::not_regular);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, LineReaderKinds, testing::ValuesIn(ALL_KINDS), kind_param_name);

}  // namespace
}  // namespace qm
