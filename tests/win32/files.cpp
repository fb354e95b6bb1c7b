// Files on Windows: atomic replace (also over a file that a reader holds open), temporaries of
// dead writers cleaned up, local files read safely, copies that keep their times.
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/file_copy.h"
#include "platform/file_reader.h"
#include "platform/files.h"
#include "platform/utf8_path.h"
#include "support/test_env.h"
#include "support/win32_test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(platform::path_to_utf8(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_handle(HANDLE file) {
    ::SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    char buffer[256];
    DWORD got = 0;
    ::ReadFile(file, buffer, sizeof buffer, &got, nullptr);
    return std::string(buffer, got);
}

TEST(AtomicReplace, ReplacesAFileThatAReaderHoldsOpen) {
    if (test::under_wine()) {
        GTEST_SKIP() << "Wine renames over no file that another handle holds open, even one that "
                        "allows deleting (it has no POSIX-semantics rename)";
    }
    test::TempDir temp;
    const fs::path folder = temp.path() / platform::utf8_to_path("配置 folder");
    const fs::path target = folder / "config.json";
    platform::write_file_atomically(target, "old");  // the folder is made on the way
    // A reader that lets others delete and rename, as every reader of ours does.
    const test::UniqueFile reader =
        test::open_for_reading(target, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_TRUE(reader);

    platform::write_file_atomically(target, "new content");
    EXPECT_EQ(test::read_text(target), "new content");
    EXPECT_EQ(read_handle(reader.get()), "old");  // the reader keeps the file it opened
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"config.json"});
}

TEST(AtomicReplace, AReaderThatForbidsReplacingMakesTheWriteFailWithTheOldFileIntact) {
    test::TempDir temp;
    const fs::path target = temp.path() / "secrets.json";
    platform::write_file_atomically(target, "old");
    {
        const test::UniqueFile reader =
            test::open_for_reading(target, FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_TRUE(reader);
        try {
            platform::write_file_atomically(target, "new");
            ADD_FAILURE() << "replaced a file held without delete sharing";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("secrets.json'"), std::string::npos)
                << error.what();
        }
    }
    EXPECT_EQ(test::read_text(target), "old");
    EXPECT_EQ(names_in(temp.path()), std::vector<std::string>{"secrets.json"});
    platform::write_file_atomically(target, "new");
    EXPECT_EQ(test::read_text(target), "new");
}

TEST(AtomicReplace, TemporariesOfDeadWritersGoThoseOfLiveWritersStay) {
    test::TempDir temp;
    const fs::path target = temp.path() / "config.toml";
    test::write_text(temp.path() / "config.toml.0badf00d.tmp", "half of a dead writer's");
    test::write_text(temp.path() / "config.toml.notmine.tmp", "someone else's");
    // A live writer holds its temporary open.
    const fs::path live = temp.path() / "config.toml.1234abcd.tmp";
    test::write_text(live, "being written");
    const test::UniqueFile writer(::CreateFileW(
        live.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(writer);

    platform::write_file_atomically(target, "x = 1\n");
    EXPECT_EQ(names_in(temp.path()),
              (std::vector<std::string>{"config.toml", "config.toml.1234abcd.tmp",
                                        "config.toml.notmine.tmp"}));
}

TEST(AtomicReplace, AFolderIsNoFileToReplace) {
    test::TempDir temp;
    fs::create_directories(temp.path() / "config.json");
    EXPECT_THROW(platform::write_file_atomically(temp.path() / "config.json", "{}"),
                 std::runtime_error);
    EXPECT_EQ(platform::write_target(temp.path() / "plain.json"), temp.path() / "plain.json");
}

TEST(LocalFiles, OnlyRegularFilesWithinTheBoundAndNeverBlocking) {
    test::TempDir temp;
    const fs::path file = temp.path() / platform::utf8_to_path("设置.json");
    test::write_text(file, "{\"a\":1}");
    EXPECT_EQ(platform::read_local_file(file, 100), "{\"a\":1}");
    EXPECT_EQ(platform::read_local_file(temp.path() / "missing.json", 100), std::nullopt);
    EXPECT_EQ(platform::read_local_file(temp.path() / "missing" / "x.json", 100), std::nullopt);

    const auto reason_of = [](const fs::path& path, std::uint64_t limit) {
        try {
            platform::read_local_file(path, limit);
        } catch (const platform::FileReadError& error) {
            return error.reason();
        }
        return platform::FileReadError::Reason::unreadable;
    };
    EXPECT_EQ(reason_of(file, 3), platform::FileReadError::Reason::too_large);
    EXPECT_EQ(reason_of(temp.path(), 100), platform::FileReadError::Reason::not_regular);
    EXPECT_EQ(reason_of(L"NUL", 100), platform::FileReadError::Reason::not_regular);

    // A pipe with a waiting server: opening it would connect, reading would wait for ever.
    const std::wstring pipe_name =
        L"\\\\.\\pipe\\qm-test-" + std::to_wstring(::GetCurrentProcessId());
    const test::UniqueFile server(::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_DUPLEX,
                                                     PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr));
    ASSERT_TRUE(server);
    EXPECT_EQ(reason_of(pipe_name, 100), platform::FileReadError::Reason::not_regular);

    // A file another program holds open for writing is still read.
    const test::UniqueFile writer(::CreateFileW(file.c_str(), GENERIC_WRITE,
                                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(writer);
    EXPECT_EQ(platform::read_local_file(file, 100), "{\"a\":1}");
}

TEST(LocalFiles, LinesOfARolloutWithWindowsLineEnds) {
    test::TempDir temp;
    test::write_text(temp.path() / "rollout.jsonl", "one\r\ntoo long line\r\n\r\nlast");
    auto reader = platform::LineReader::open(temp.path() / "rollout.jsonl", 4);
    ASSERT_TRUE(reader);
    std::vector<std::pair<std::string, bool>> lines;
    std::string line;
    bool cut = false;
    while (reader->next(line, cut)) {
        lines.emplace_back(line, cut);
    }
    EXPECT_EQ(lines, (std::vector<std::pair<std::string, bool>>{
                         {"one", false}, {"too ", true}, {"", false}, {"last", false}}));
    EXPECT_FALSE(platform::LineReader::open(temp.path() / "none.jsonl", 4));
}

TEST(FileCopy, TheCopyKeepsBytesAndBothTimes) {
    test::TempDir temp;
    const fs::path source = temp.path() / "codex.exe";
    const fs::path copy = temp.path() / platform::utf8_to_path("运行时") / "codex.exe";
    fs::create_directories(copy.parent_path());
    test::write_text(source, std::string("MZ\0binary", 9));
    test::write_text(copy, "an older, longer copy of the program");
    // Times with a sub-second part, as NTFS keeps them (100 ns units).
    FILETIME written{0x12345677, 0x01d9a000};
    FILETIME accessed{0x0abcdef1, 0x01d9b000};
    {
        const test::UniqueFile file(::CreateFileW(source.c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                                  OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(::SetFileTime(file.get(), nullptr, &accessed, &written));
    }
    platform::copy_file_with_times(source, copy);
    // The times first: reading the copy may count as an access.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    ASSERT_TRUE(::GetFileAttributesExW(copy.c_str(), GetFileExInfoStandard, &data));
    EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime, written.dwLowDateTime);
    EXPECT_EQ(data.ftLastWriteTime.dwHighDateTime, written.dwHighDateTime);
    EXPECT_EQ(data.ftLastAccessTime.dwLowDateTime, accessed.dwLowDateTime);
    EXPECT_EQ(data.ftLastAccessTime.dwHighDateTime, accessed.dwHighDateTime);
    EXPECT_EQ(fs::last_write_time(copy), fs::last_write_time(source));
    EXPECT_EQ(test::read_text(copy), std::string("MZ\0binary", 9));

    EXPECT_THROW(platform::copy_file_with_times(temp.path() / "missing.exe", copy),
                 std::runtime_error);
}

}  // namespace
}  // namespace qm
