// Keep-awake holds one sleep inhibitor (a systemd-inhibit child) while enabled.
#include <gtest/gtest.h>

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

    // A stand-in systemd-inhibit (and a sleep it never runs) alone on the search path.
    fs::path install_inhibitor() {
        const auto tool = test::install_stand_in(root_ / "bin/systemd-inhibit");
        test::install_stand_in(root_ / "bin/sleep");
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
    EXPECT_NE(std::find(args.begin(), args.end(), "--what=sleep:idle"), args.end());
    EXPECT_EQ(args.back(), "infinity");
    EXPECT_EQ(test::processes_of(tool).size(), 1u);
    EXPECT_TRUE(platform::system_awake_held());

    keep_awake(true);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(test::read_records(record_).size(), 1u);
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

TEST_F(KeepAwakeTest, WithoutAnInhibitorItQuietlyDoesNothing) {
    fs::create_directories(root_ / "bin");
    EXPECT_NO_THROW(keep_awake(true));
    EXPECT_FALSE(platform::system_awake_held());
    EXPECT_NO_THROW(keep_awake(false));
}

}  // namespace
}  // namespace qm
