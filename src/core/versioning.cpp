/*
 * Compares version strings as numeric tuples, runs the client-configuration fetch on its own
 * thread, and turns each answer into an UpdateChange for the window. UpdateState pairs
 * begin_check, which refuses a second check while one is under way, with apply_client_config.
 * apply_client_config always clears that mark. It also remembers which version was already
 * announced and whether the maintenance notice is showing, so repeated answers do not repeat
 * notices.
 */
#include "core/versioning.h"

#include <algorithm>
#include <limits>

#include "platform/thread_name.h"

namespace qm {

namespace {

// A missing member, or one that is not a string, reads as empty. A numeric version therefore
// becomes "".
std::string text_member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::vector<std::uint64_t> version_tuple(std::optional<std::string_view> value) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> parts;
    const std::string_view text = value.value_or(std::string_view());
    std::size_t i = 0;
    // Non-digit characters only separate runs. For example, "v1.2-beta3.4.5" gives {1,2,3,4}, and
    // the fifth run is never read.
    while (i < text.size() && parts.size() < 4) {
        if (text[i] < '0' || text[i] > '9') {
            ++i;
            continue;
        }
        std::uint64_t number = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
            const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
            // If number*10+digit would exceed MAX, the value sticks at MAX, and later digits keep
            // it there.
            number = number > (MAX - digit) / 10 ? MAX : number * 10 + digit;
        }
        parts.push_back(number);
    }
    if (parts.empty())
        parts.push_back(0);
    return parts;
}

bool is_newer_version(std::optional<std::string_view> candidate,
                      std::optional<std::string_view> current) {
    std::vector<std::uint64_t> a = version_tuple(candidate);
    std::vector<std::uint64_t> b = version_tuple(current);
    // Zero padding makes "1.2" and "1.2.0" equal, so neither is newer. The vector comparison is
    // then lexicographic, so {1,10} > {1,9}.
    const std::size_t length = std::max(a.size(), b.size());
    a.resize(length, 0);
    b.resize(length, 0);
    return a > b;
}

std::thread check_for_updates(std::function<nlohmann::json()> fetch,
                              std::function<void(const nlohmann::json&)> deliver) {
    // The returned std::thread is joinable, so the caller must join or detach it. `deliver` runs
    // on this worker thread, not on the caller's.
    return std::thread([fetch = std::move(fetch), deliver = std::move(deliver)] {
        platform::set_current_thread_name(UPDATE_CHECK_THREAD);
        nlohmann::json result;
        try {
            result = fetch();
        } catch (const std::exception& error) {
            result = {{"error", error.what()}};
        }
        deliver(result);
    });
}

UpdateState::UpdateState(std::string current_version, std::string initial_download_url)
    : current_version_(std::move(current_version)),
      latest_download_url_(std::move(initial_download_url)) {}

bool UpdateState::begin_check() {
    if (loading_)
        return false;
    loading_ = true;
    return true;
}

std::optional<UpdateChange> UpdateState::apply_client_config(const nlohmann::json& result) {
    // The mark is cleared first, so every answer, even a rejected one, ends the check.
    loading_ = false;
    if (!result.is_object())
        return std::nullopt;
    if (const auto error = result.find("error"); error != result.end()) {
        // null, false and "" count as no error. Any other value, such as "x", true or 0, rejects
        // the answer with no change.
        const bool empty = error->is_null() || (error->is_boolean() && !error->get<bool>()) ||
                           (error->is_string() && error->get_ref<const std::string&>().empty());
        if (!empty)
            return std::nullopt;
    }
    const std::string latest = text_member(result, "latest_desktop_version");
    // A missing or empty latest version gives {0}, which is never newer, so the button hides.
    update_available_ = is_newer_version(latest, current_version_);
    // An absent or empty download_url keeps the previous address.
    if (const std::string url = text_member(result, "download_url"); !url.empty())
        latest_download_url_ = url;

    UpdateChange change;
    change.button_visible = update_available_;
    change.tooltip =
        latest.empty() ? "发现新版本，点击下载" : "发现新版本 " + latest + "，点击下载";
    // Each version is announced once. Another answer naming the same version adds no notice; a
    // different version does.
    if (update_available_ && latest != notified_update_version_) {
        notified_update_version_ = latest;
        change.notices.push_back(
            {"QuenmoralAI 可以更新", "新版本 " + latest + " 已发布，点击主窗口下载。", false});
    }
    const auto maintenance = result.find("maintenance");
    // The maintenance notice appears once per maintenance period. The flag resets only on an
    // accepted answer without maintenance=true, so the next period notifies again.
    if (maintenance != result.end() && maintenance->is_boolean() && maintenance->get<bool>()) {
        if (!maintenance_notice_shown_) {
            maintenance_notice_shown_ = true;
            std::string message = text_member(result, "maintenance_message");
            if (message.empty())
                message = "系统正在维护，请稍后再试。";
            change.notices.push_back({"QuenmoralAI 服务维护", message, true});
        }
    } else {
        maintenance_notice_shown_ = false;
    }
    return change;
}

}  // namespace qm
