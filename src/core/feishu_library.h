#pragma once

// The user's own Feishu cloud documents through the outside tool lark-cli: connect the
// account (device authorisation in the browser), see whether the login is alive, search,
// upload and download. One lark-cli process per step; the only state kept is the profile
// name in the settings.

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings.h"

namespace qm {

class FeishuLibraryError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct FeishuAuthRequest {
    std::string verification_url;
    std::string device_code;
};

struct FeishuStatus {
    bool installed = false;
    std::string profile;
    bool connected = false;
    std::string message;

    nlohmann::ordered_json as_dict() const;
};

// name, type, token, url, updated_at, in this order; all text.
using FeishuItem = StringMap;

struct FeishuTimeouts {
    std::chrono::milliseconds step{60000};
    std::chrono::milliseconds finish_login{120000};
    std::chrono::milliseconds transfer{180000};  // upload and download
};

class FeishuLibrary {
  public:
    using Timeouts = FeishuTimeouts;

    // Variables that make lark-cli read another profile store; the tool never sees them.
    static const std::vector<std::string> REMOVED_VARIABLES;

    // Output kept per stream of one run; more is dropped (and then no longer parses).
    static constexpr std::size_t MAX_TOOL_OUTPUT = 16 << 20;

    // `settings` is the window's record; its feishu_cli_profile is read and written under
    // its lock.
    explicit FeishuLibrary(AppSettings& settings, Timeouts timeouts = {});

    // Never FeishuLibraryError: a failing step becomes connected false with its message. A
    // time-out or a tool that cannot be started is std::runtime_error.
    FeishuStatus status(bool verify = false);
    FeishuAuthRequest begin_auth();
    nlohmann::json complete_auth(const std::string& device_code);
    std::vector<FeishuItem> search(const std::string& query);
    nlohmann::json upload(const std::string& file_path, const std::string& folder_token = "");
    // The absolute path of the written file.
    std::string download(const std::string& file_token, const std::string& output_path);

    // ---- the rules applied to the tool's output ----

    // The JSON of an output: the whole text, else from its first "{" or "[" to the end.
    static std::optional<nlohmann::json> _parse_json(std::string_view output);
    static std::string _error_message(const nlohmann::json& answer);
    static bool _contains_expired(const nlohmann::json& answer);
    static std::vector<nlohmann::json> _find_items(const nlohmann::json& answer);
    static FeishuItem _search_item(const nlohmann::json& item);

  private:
    struct Profile {
        std::string name;
        bool active = false;
    };

    std::optional<std::filesystem::path> _executable() const;
    std::vector<Profile> _profiles();
    std::string _profile();
    std::string _require_profile();
    nlohmann::json _run(const std::vector<std::string>& arguments, const std::string& profile,
                        const std::filesystem::path& working_folder,
                        std::chrono::milliseconds timeout);

    AppSettings& settings_;
    Timeouts timeouts_;
};

}  // namespace qm
