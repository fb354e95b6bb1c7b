#include <gtest/gtest.h>

#include "core/versioning.h"

namespace qm {
namespace {

using json = nlohmann::json;

struct VersionCase {
    std::optional<std::string> candidate;
    bool newer_than_current;
    std::vector<std::uint64_t> tuple;
};

TEST(Versioning, ComparesWithTheProgramsVersion) {
    const std::vector<VersionCase> cases{
        {"0.4.10", true, {0, 4, 10}},
        {"v0.5", true, {0, 5}},
        {"0.4.2", false, {0, 4, 2}},
        {"0.4.2.0", false, {0, 4, 2, 0}},
        {"0.4.2.1", true, {0, 4, 2, 1}},
        {"0.4.2-beta1", true, {0, 4, 2, 1}},
        {"1.2.3.4.5", true, {1, 2, 3, 4}},
        {"0.4.1", false, {0, 4, 1}},
        {"0.3.99", false, {0, 3, 99}},
        {"", false, {0}},
        {std::nullopt, false, {0}},
        {"最新版", false, {0}},
        {"99999999999999999999999.0", true, {UINT64_MAX, 0}},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.candidate.value_or("(absent)"));
        const std::optional<std::string_view> candidate =
            c.candidate ? std::optional<std::string_view>(*c.candidate) : std::nullopt;
        EXPECT_EQ(version_tuple(candidate), c.tuple);
        EXPECT_EQ(is_newer_version(candidate, "0.4.2"), c.newer_than_current);
    }
    EXPECT_FALSE(is_newer_version(std::nullopt, std::nullopt));
    EXPECT_TRUE(is_newer_version("1", std::nullopt));
}

const TrayNotice UPDATE_NOTICE{"QuenmoralAI 可以更新", "新版本 0.5.0 已发布，点击主窗口下载。",
                               false};

TEST(UpdateState, AnnouncesANewVersionOnceAndKeepsTheButton) {
    UpdateState state("0.4.2", "https://cloud.example/download/windows");
    ASSERT_TRUE(state.begin_check());
    EXPECT_FALSE(state.begin_check()) << "one check at a time";
    const json answer = {{"latest_desktop_version", "0.5.0"},
                         {"download_url", "https://cloud.example/d/0.5.0.exe"}};
    auto first = state.apply_client_config(answer);
    ASSERT_TRUE(first);
    EXPECT_FALSE(state.loading());
    EXPECT_TRUE(first->button_visible);
    EXPECT_EQ(first->tooltip, "发现新版本 0.5.0，点击下载");
    EXPECT_EQ(first->notices, std::vector<TrayNotice>{UPDATE_NOTICE});
    EXPECT_EQ(state.download_url(), "https://cloud.example/d/0.5.0.exe");

    ASSERT_TRUE(state.begin_check());
    auto second = state.apply_client_config(answer);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->button_visible);
    EXPECT_TRUE(second->notices.empty());
}

TEST(UpdateState, AFailedCheckChangesNothing) {
    UpdateState state("0.4.2", "https://cloud.example/download/windows");
    state.begin_check();
    ASSERT_TRUE(state.apply_client_config({{"latest_desktop_version", "0.5.0"}}));
    state.begin_check();
    EXPECT_FALSE(state.apply_client_config({{"error", "Couldn't connect to server"}}));
    EXPECT_FALSE(state.loading());
    EXPECT_TRUE(state.update_available());
    EXPECT_EQ(state.download_url(), "https://cloud.example/download/windows");
}

TEST(UpdateState, NoNewVersionHidesTheButtonAndKeepsTheAddressWithoutOne) {
    UpdateState state("0.4.2", "https://cloud.example/download/windows");
    const auto change = state.apply_client_config({{"latest_desktop_version", ""}});
    ASSERT_TRUE(change);
    EXPECT_FALSE(change->button_visible);
    EXPECT_EQ(change->tooltip, "发现新版本，点击下载");
    EXPECT_TRUE(change->notices.empty());
    EXPECT_EQ(state.download_url(), "https://cloud.example/download/windows");
}

TEST(UpdateState, MaintenanceIsAnnouncedOncePerPeriod) {
    UpdateState state("0.4.2", "");
    const json on = {{"maintenance", true}};
    const json on_with_text = {{"maintenance", true}, {"maintenance_message", "今晚 10 点升级"}};
    const json off = {{"maintenance", false}};
    const TrayNotice plain{"QuenmoralAI 服务维护", "系统正在维护，请稍后再试。", true};
    const TrayNotice told{"QuenmoralAI 服务维护", "今晚 10 点升级", true};
    const std::vector<std::pair<json, std::vector<TrayNotice>>> steps{
        {on, {plain}}, {on_with_text, {}}, {off, {}}, {on_with_text, {told}}, {on, {}}};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        const auto change = state.apply_client_config(steps[i].first);
        ASSERT_TRUE(change);
        EXPECT_EQ(change->notices, steps[i].second);
    }
}

}  // namespace
}  // namespace qm
