#pragma once

// The update check: version comparison, the check's thread, and what an answer of the cloud
// service's client configuration changes in the window (kept here, free of widgets, so the
// rules are the same wherever they are shown).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm {

inline constexpr int UPDATE_NOTICE_MS = 8000;
inline constexpr const char* UPDATE_CHECK_THREAD = "client-update-check";

// Every maximal run of decimal digits, the first four, as numbers (too large ones saturate);
// no run at all gives {0}.
std::vector<std::uint64_t> version_tuple(std::optional<std::string_view> value);

// True when the candidate is greater at the first place the two differ, the shorter padded
// with zeros.
bool is_newer_version(std::optional<std::string_view> candidate,
                      std::optional<std::string_view> current);

// Runs `fetch` on a thread named "client-update-check" and hands its answer to `deliver` on
// that thread; a failure is handed over as {"error": its text}.
std::thread check_for_updates(std::function<nlohmann::json()> fetch,
                              std::function<void(const nlohmann::json&)> deliver);

struct TrayNotice {
    std::string title;
    std::string text;
    bool warning = false;
    int duration_ms = UPDATE_NOTICE_MS;

    bool operator==(const TrayNotice&) const = default;
};

// What one answer changes on screen.
struct UpdateChange {
    bool button_visible = false;
    std::string tooltip;
    std::vector<TrayNotice> notices;
};

// The window's update state, used on the window thread only.
class UpdateState {
  public:
    UpdateState(std::string current_version, std::string initial_download_url);

    // False while a check is under way; otherwise marks one.
    bool begin_check();
    // Clears the under-way mark. nullopt for a result that holds an error: nothing changes.
    std::optional<UpdateChange> apply_client_config(const nlohmann::json& result);

    bool loading() const { return loading_; }
    bool update_available() const { return update_available_; }
    const std::string& download_url() const { return latest_download_url_; }

  private:
    std::string current_version_;
    bool loading_ = false;
    bool update_available_ = false;
    std::string latest_download_url_;
    std::string notified_update_version_;
    bool maintenance_notice_shown_ = false;
};

}  // namespace qm
