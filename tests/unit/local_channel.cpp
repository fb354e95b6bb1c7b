// The local meeting point of two processes of one user, with real sockets (named pipes in the
// Windows build, where the same file runs under Wine: tests/win32/local_channel.cpp).
#include <gtest/gtest.h>

#include <array>
#include <future>
#include <string>
#include <thread>

#include "platform/crypto.h"
#include "platform/local_channel.h"
#include "support/test_env.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace qm {
namespace {

using namespace std::chrono_literals;
using platform::LineRead;

// Tests run side by side: each has a name of its own.
std::string fresh_name() {
    std::array<unsigned char, 8> bytes{};
    platform::random_bytes(bytes);
    return "qm-test-" + platform::sha256_hex(
                            std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
                            .substr(0, 16);
}

// The listener's side of one exchange, on a thread: takes a connection, reads a line, answers.
std::future<platform::LineResult> answer_once(platform::LocalListener& listener, std::string reply,
                                              std::size_t max_bytes = 64) {
    return std::async(std::launch::async, [&listener, reply, max_bytes] {
        std::unique_ptr<platform::LocalConnection> connection;
        for (int tries = 0; !connection && tries < 100; ++tries) {
            connection = listener.accept(30s);
        }
        if (!connection) {
            return platform::LineResult{LineRead::closed, "no connection"};
        }
        platform::LineResult request = connection->read_line(max_bytes, 30s);
        if (request.status == LineRead::line && !reply.empty()) {
            connection->write(reply, 30s);
        }
        return request;
    });
}

TEST(LocalChannel, ALineGoesOverAndTheAnswerComesBackEachTime) {
    const std::string name = fresh_name();
    auto listener = platform::listen_local(name);
    // Twice: the second client finds the endpoint ready again.
    for (const std::string request : {"show\n", "show again\n"}) {
        auto served = answer_once(*listener, "ok\n");
        auto client = platform::connect_local(name, 10s);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->write(request, 10s));
        const platform::LineResult reply = client->read_line(64, 30s);
        EXPECT_EQ(reply.status, LineRead::line);
        EXPECT_EQ(reply.text, "ok\n");
        ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
        const platform::LineResult got = served.get();
        EXPECT_EQ(got.status, LineRead::line);
        EXPECT_EQ(got.text, request);
        // The other side is done: the client reads the end, not a wait.
        EXPECT_EQ(client->read_line(64, 30s).status, LineRead::closed);
    }
}

TEST(LocalChannel, NobodyListeningIsANullConnection) {
    EXPECT_EQ(platform::connect_local(fresh_name(), 2s), nullptr);
    const std::string name = fresh_name();
    { auto gone = platform::listen_local(name); }
    EXPECT_EQ(platform::connect_local(name, 2s), nullptr);
}

TEST(LocalChannel, NamesThatAreNotPlainAreRefused) {
    for (const std::string& name : std::initializer_list<std::string>{
             "", "../x", "a/b", "a\\b", "a b", std::string(65, 'a')}) {
        EXPECT_THROW(platform::listen_local(name), std::runtime_error) << name;
        EXPECT_THROW(platform::connect_local(name, 1s), std::runtime_error) << name;
    }
}

// What the listener reads is outside input: a line is bounded, and a peer that stops talking
// or goes away does not hold it.
TEST(LocalChannel, ReadsEndAtTheLimitTheTimeOrTheOtherSidesEnd) {
    struct Case {
        const char* what;
        std::string sent;
        bool close_after;
        LineRead expected;
    };
    const Case cases[] = {
        {"too long without a line end", std::string(200, 's'), false, LineRead::too_long},
        {"a line end past the limit", std::string(64, 's') + "\n", false, LineRead::too_long},
        {"gone before a line end", "show", true, LineRead::closed},
        {"silent", "", false, LineRead::timed_out},
    };
    for (const Case& c : cases) {
        const std::string name = fresh_name();
        auto listener = platform::listen_local(name);
        auto client = platform::connect_local(name, 10s);
        ASSERT_TRUE(client) << c.what;
        std::unique_ptr<platform::LocalConnection> connection;
        for (int tries = 0; !connection && tries < 100; ++tries) {
            connection = listener->accept(30s);
        }
        ASSERT_TRUE(connection) << c.what;
        if (!c.sent.empty()) {
            ASSERT_TRUE(client->write(c.sent, 10s)) << c.what;
        }
        if (c.close_after) {
            client.reset();
        }
        // The limit of the silent case is the behaviour under test: short.
        const auto limit = c.expected == LineRead::timed_out ? 200ms : 30s;
        EXPECT_EQ(connection->read_line(64, limit).status, c.expected) << c.what;
    }
}

TEST(LocalChannel, InterruptWakesAWaitingAcceptAndEveryLaterOne) {
    auto listener = platform::listen_local(fresh_name());
    auto waiting = std::async(std::launch::async, [&] { return listener->accept(1h) == nullptr; });
    // Either order ends the wait: interrupt before or during the accept.
    listener->interrupt();
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(waiting.get());
    EXPECT_EQ(listener->accept(1h), nullptr);
}

#ifndef _WIN32

std::string socket_folder() {
    return std::getenv("XDG_RUNTIME_DIR");
}

// A copy that was killed leaves its socket file; the next one listens in its place.
TEST(LocalChannel, ASocketLeftByAKilledCopyIsReplaced) {
    test::TempDir runtime;
    ::chmod(runtime.path().c_str(), 0700);
    test::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
    const std::string name = fresh_name();
    const std::string path = socket_folder() + "/" + name;
    {
        const int left = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        ASSERT_EQ(::bind(left, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(left);
    }
    EXPECT_EQ(platform::connect_local(name, 2s), nullptr);
    {
        auto listener = platform::listen_local(name);
        auto served = answer_once(*listener, "ok\n");
        auto client = platform::connect_local(name, 10s);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->write("show\n", 10s));
        EXPECT_EQ(client->read_line(64, 30s).text, "ok\n");
        ASSERT_EQ(served.wait_for(30s), std::future_status::ready);
        struct stat info {};
        ASSERT_EQ(::stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
    // Gone with the listener.
    EXPECT_FALSE(std::filesystem::exists(path));
}

// Without a runtime folder the socket goes into a folder of the user's own in the shared
// temporary folder; one that another user could enter is refused, not used.
TEST(LocalChannel, TheSharedTemporaryFolderIsUsedOnlyThroughAPrivateFolder) {
    test::TempDir temporary;
    test::ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    test::ScopedEnv tmpdir("TMPDIR", temporary.path().string());
    const std::filesystem::path folder =
        temporary.path() / ("quenmoral-ai-" + std::to_string(::geteuid()));
    const std::string name = fresh_name();
    {
        auto listener = platform::listen_local(name);
        struct stat info {};
        ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_TRUE(std::filesystem::exists(folder / name));
    }
    ::chmod(folder.c_str(), 0755);
    EXPECT_THROW(platform::listen_local(name), std::runtime_error);
    EXPECT_EQ(platform::connect_local(name, 1s), nullptr);
    std::filesystem::remove(folder);
    std::filesystem::create_directory_symlink(temporary.path(), folder);
    EXPECT_THROW(platform::listen_local(name), std::runtime_error);
}

#endif

}  // namespace
}  // namespace qm
