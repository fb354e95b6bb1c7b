// The update check through the cloud connector's client configuration, against the fake
// cloud service.
#include <gtest/gtest.h>

#include "core/cloud_connector.h"
#include "core/versioning.h"
#include "fakes/cloud/fake_cloud.h"
#include "support/gate.h"
#include "support/test_env.h"

namespace qm {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// Reads the kernel's name for the calling thread from /proc; the text ends with a newline.
std::string thread_name() {
    return test::read_text("/proc/self/task/" + std::to_string(test::current_thread_id()) +
                           "/comm");
}

class UpdateCheckTest : public testing::Test {
  protected:
    // Settings point the cloud URL at the fake service, and the connector is built last because it
    // holds the service and settings it is given.
    void SetUp() override {
        SettingsValues values = default_settings_values();
        values.cloud_url = cloud.base_url();
        settings = std::make_unique<AppSettings>(values, dir / "config.json");
        service = std::make_unique<CodexService>("workspace-write", TaskCallback{}, LogCallback{});
        connector = std::make_unique<CloudConnector>(*service, *settings, LogCallback{});
    }

    // One check as the window runs it; the result as the window thread receives it.
    std::optional<UpdateChange> check() {
        // begin_check must succeed before each check; it also sets the loading state that a
        // finished check clears.
        EXPECT_TRUE(state.begin_check());
        test::Collector<json> delivered;
        std::string name;
        // The callback records the name of the thread it runs on, which is then expected to be the
        // named check thread rather than the test thread.
        std::thread thread = check_for_updates([this] { return connector->client_config(); },
                                               [&](const json& result) {
                                                   name = thread_name();
                                                   delivered.add(result);
                                               });
        // Joining first makes name and delivered complete before they are read.
        thread.join();
        // Linux keeps the first 15 bytes of a thread's name.
        EXPECT_EQ(name, std::string(UPDATE_CHECK_THREAD).substr(0, 15) + "\n");
        // Exactly one result is delivered per check, whether the check succeeded or failed.
        EXPECT_EQ(delivered.values().size(), 1u);
        // apply_client_config gives no change for a failed check, which the failure test relies
        // on.
        return state.apply_client_config(delivered.values().front());
    }

    test::TempDir dir;
    test::FakeCloud cloud;
    std::unique_ptr<AppSettings> settings;
    std::unique_ptr<CodexService> service;
    std::unique_ptr<CloudConnector> connector;
    // The installed version is 0.4.2, and the download page starts on the default cloud address
    // until a check replaces it.
    UpdateState state{"0.4.2", std::string(DEFAULT_CLOUD_URL) + "/download/windows"};
};

TEST_F(UpdateCheckTest, ANewerVersionShowsTheButtonWithTheServicesDownloadPage) {
    // 0.4.10 must count as newer than 0.4.2, so parts compare as numbers: 10 > 2, although as text
    // "0.4.10" sorts before "0.4.2".
    cloud.set_client_config({{"latest_desktop_version", "0.4.10"},
                             {"download_url", "/download/windows"},
                             {"maintenance", false}});
    const auto change = check();
    ASSERT_TRUE(change);
    EXPECT_TRUE(change->button_visible);
    EXPECT_EQ(change->notices.size(), 1u);
    // The relative download_url is resolved against the fake cloud's base URL, not the default
    // one.
    EXPECT_EQ(state.download_url(), cloud.base_url() + "/download/windows");
    const auto again = check();
    ASSERT_TRUE(again);
    // Seeing the same newer version again adds no second notice.
    EXPECT_TRUE(again->notices.empty());
}

TEST_F(UpdateCheckTest, AFailedCheckChangesNeitherButtonNorNotices) {
    // "0.5" has only two parts yet still counts as newer than 0.4.2.
    cloud.set_client_config({{"latest_desktop_version", "0.5"}, {"maintenance", true}});
    ASSERT_TRUE(check());
    ASSERT_TRUE(state.update_available());
    const std::string address = state.download_url();
    for (const auto fault : {test::CloudFault::ServerError, test::CloudFault::NotJson}) {
        cloud.fail_next(test::CloudRoute::ClientConfig, fault);
        // Each fault in turn makes the single following check fail.
        EXPECT_FALSE(check());
    }
    cloud.set_offline(true);
    EXPECT_FALSE(check());
    EXPECT_TRUE(state.update_available());
    EXPECT_EQ(state.download_url(), address);
    // After failed checks the earlier result stays, and loading is cleared so a later check can
    // start.
    EXPECT_FALSE(state.loading());
}

}  // namespace
}  // namespace qm
