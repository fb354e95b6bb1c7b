// How process names and executable paths are compared, and the loopback port probe.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include "platform/process_table.h"
#include "platform/tcp_probe.h"
#include "support/test_env.h"

namespace qm {
namespace {

using namespace std::chrono_literals;

struct NameCase {
    const char* name;
    const char* wanted;
    bool matches;
};

class ProcessNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(ProcessNameTest, Compares) {
    EXPECT_EQ(platform::process_name_matches(GetParam().name, GetParam().wanted),
              GetParam().matches)
        << GetParam().name << " vs " << GetParam().wanted;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProcessNameTest,
    testing::Values(NameCase{"ChatGPT.exe", "chatgpt.exe", true},
                    NameCase{"CHATGPT.EXE", "chatgpt.exe", true},
                    NameCase{"ChatGPT", "chatgpt.exe", true},  // a build without the suffix
                    NameCase{"codex-plus-plus", "codex-plus-plus.exe", true},
                    NameCase{"Codex-Plus-Plus.exe", "codex-plus-plus.exe", true},
                    NameCase{"chatgpt.exe.bak", "chatgpt.exe", false},
                    NameCase{"chatgpt-helper.exe", "chatgpt.exe", false},
                    NameCase{"xchatgpt.exe", "chatgpt.exe", false},
                    NameCase{"codex-plus-plus.exe", "chatgpt.exe", false},
                    NameCase{".exe", "", false}, NameCase{"", "chatgpt.exe", false}));

TEST(ExecutablePathTest, SameFileThroughLinksAndDotSegmentsComparesEqual) {
    test::TempDir temp("qm-paths");
    const auto root = std::filesystem::canonical(temp.path());
    test::write_text(root / "A" / "codex-plus-plus.exe", "x");
    std::filesystem::create_directory_symlink(root / "A", root / "link");
    const std::string real =
        platform::normalize_executable_path((root / "A/codex-plus-plus.exe").string());
    EXPECT_EQ(real, (root / "A/codex-plus-plus.exe").string());
    EXPECT_EQ(platform::normalize_executable_path((root / "link/codex-plus-plus.exe").string()),
              real);
    EXPECT_EQ(platform::normalize_executable_path((root / "A/../A/./codex-plus-plus.exe").string()),
              real);
    // Paths here are case-sensitive: another spelling is another file.
    EXPECT_NE(platform::normalize_executable_path((root / "a/codex-plus-plus.exe").string()), real);
    EXPECT_NE(platform::normalize_executable_path((root / "A/Codex-Plus-Plus.exe").string()), real);
    EXPECT_EQ(platform::normalize_executable_path(""), "");
}

class Listener {
  public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 4) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~Listener() { close(); }
    void close() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    int port() const { return port_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(TcpProbeTest, OpenOnlyWhileSomethingListens) {
    Listener listener;
    const int port = listener.port();
    EXPECT_TRUE(platform::tcp_port_open("127.0.0.1", port, 200ms));
    listener.close();
    EXPECT_FALSE(platform::tcp_port_open("127.0.0.1", port, 200ms));
}

TEST(TcpProbeTest, RejectsWhatIsNoAddressOrPort) {
    EXPECT_FALSE(platform::tcp_port_open("127.0.0.1", 0, 200ms));
    EXPECT_FALSE(platform::tcp_port_open("127.0.0.1", 70000, 200ms));
    EXPECT_FALSE(platform::tcp_port_open("localhost", 9229, 200ms));
}

}  // namespace
}  // namespace qm
