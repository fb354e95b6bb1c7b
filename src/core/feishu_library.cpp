/*
 * Drives the external lark-cli tool for the Feishu document library. Each operation picks a
 * profile, runs the tool through _run with a pruned environment and a timeout, and reads its JSON
 * answer. _run parses stdout, falls back to stderr, and turns a non-zero exit into a
 * FeishuLibraryError carrying the best message it finds, while a time-out surfaces as
 * std::runtime_error. The profile chosen by _profile is written back to AppSettings, whose fields
 * are read and written under its lock. Answers are read leniently: keys are tried in order, and
 * lists are searched through data/result nesting.
 */
#include "core/feishu_library.h"

#include <algorithm>

#include "core/local_path.h"
#include "core/text.h"
#include "platform/process.h"
#include "platform/utf8_path.h"

namespace qm {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Deeper JSON is no answer of the tool; refusing it keeps recursive JSON code off the stack.
constexpr int kMaxJsonDepth = 256;

bool nesting_within_bounds(std::string_view text) {
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    // Depth is counted only outside string literals, with escaped quotes skipped, so brackets
    // inside strings do not count; otherwise malformed text is left to the parser.
    for (char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            // The scan fails as soon as nesting passes 256, before the parser ever runs.
            if (++depth > kMaxJsonDepth) {
                return false;
            }
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

std::optional<json> parse_whole(std::string_view text) {
    if (!nesting_within_bounds(text)) {
        return std::nullopt;
    }
    // A non-throwing parse: invalid JSON comes back discarded.
    json value = json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) {
        return std::nullopt;
    }
    return value;
}

// A JSON scalar as text; nothing for null, objects and arrays.
std::string scalar_text(const json& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    if (value.is_number() || value.is_boolean()) {
        // Numbers and booleans are dumped, so 42 gives "42" and true gives "true".
        return value.dump();
    }
    return {};
}

std::string first_text(const json& object, std::initializer_list<const char*> keys) {
    if (!object.is_object()) {
        return {};
    }
    for (const char* key : keys) {
        const auto found = object.find(key);
        if (found != object.end()) {
            // A key whose value is an empty string, null or a container is skipped in favour of
            // the next key.
            std::string value = scalar_text(*found);
            if (!value.empty()) {
                return value;
            }
        }
    }
    return {};
}

bool empty_answer(const std::optional<json>& answer) {
    // A scalar counts as an answer; only a missing answer or an empty object or array does not.
    return !answer || ((answer->is_object() || answer->is_array()) && answer->empty());
}

std::string user_path_text(const fs::path& path) {
    return text::sanitize_utf8(platform::path_to_utf8(path));
}

}  // namespace

// These names are erased from the tool's environment in _run.
const std::vector<std::string> FeishuLibrary::REMOVED_VARIABLES = {
    "HERMES_HOME",
    "OPENCLAW_HOME",
    "OPENCLAW_CLI",
    "OPENCLAW_STATE_DIR",
    "OPENCLAW_CONFIG_PATH",
    "OPENCLAW_SERVICE_MARKER",
    "OPENCLAW_SERVICE_VERSION",
    "OPENCLAW_GATEWAY_PORT",
    "OPENCLAW_SHELL",
    "HERMES_QUIET",
    "HERMES_EXEC_ASK",
    "HERMES_GATEWAY_TOKEN",
    "HERMES_SESSION_KEY",
    "LARK_CHANNEL",
};

nlohmann::ordered_json FeishuStatus::as_dict() const {
    // ordered_json keeps the keys in the order they are set here.
    nlohmann::ordered_json map;
    map["installed"] = installed;
    map["profile"] = profile;
    map["connected"] = connected;
    map["message"] = message;
    return map;
}

FeishuLibrary::FeishuLibrary(AppSettings& settings, Timeouts timeouts)
    : settings_(settings), timeouts_(timeouts) {}

// ---- output rules ----

std::optional<json> FeishuLibrary::_parse_json(std::string_view output) {
    const std::string trimmed = text::trim(output);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    if (auto whole = parse_whole(trimmed)) {
        return whole;
    }
    // Log lines before the JSON are tolerated; text after it is not.
    const std::size_t start = trimmed.find_first_of("{[");
    if (start == std::string::npos) {
        return std::nullopt;
    }
    return parse_whole(std::string_view(trimmed).substr(start));
}

std::string FeishuLibrary::_error_message(const json& answer) {
    if (!answer.is_object()) {
        return {};
    }
    const auto error = answer.find("error");
    // An error object gives its message, else its hint; without one, the top-level message is
    // used.
    if (error != answer.end() && error->is_object()) {
        return first_text(*error, {"message", "hint"});
    }
    return first_text(answer, {"message"});
}

bool FeishuLibrary::_contains_expired(const json& answer) {
    // The replace handler keeps invalid UTF-8 from throwing; keys and values alike are searched,
    // case-insensitively.
    const std::string dumped = answer.dump(-1, ' ', false, json::error_handler_t::replace);
    return text::contains(text::to_lower_ascii(dumped), "expired");
}

std::vector<json> FeishuLibrary::_find_items(const json& answer) {
    const auto objects_of = [](const json& array) {
        std::vector<json> items;
        for (const json& element : array) {
            if (element.is_object()) {
                items.push_back(element);
            }
        }
        return items;
    };
    // Iterative over data/result nesting, so a deep answer costs no stack.
    const json* current = &answer;
    // A stack of pointers into answer. The top level is special: a list found there is returned
    // even when it holds no objects, while an empty list deeper down lets the search go on.
    std::vector<const json*> pending{current};
    while (!pending.empty()) {
        current = pending.back();
        pending.pop_back();
        if (current->is_array()) {
            std::vector<json> items = objects_of(*current);
            if (!items.empty() || current == &answer) {
                return items;
            }
            continue;
        }
        if (!current->is_object()) {
            continue;
        }
        bool listed = false;
        std::vector<json> found;
        // The first of these keys that holds an array decides for this object; non-object elements
        // are dropped.
        for (const char* key : {"items", "docs", "files", "results"}) {
            const auto value = current->find(key);
            if (value != current->end() && value->is_array()) {
                found = objects_of(*value);
                listed = true;
                break;
            }
        }
        if (listed) {
            if (current == &answer || !found.empty()) {
                return found;
            }
            continue;
        }
        // data first, then result: pushed in reverse.
        for (const char* key : {"result", "data"}) {
            const auto value = current->find(key);
            if (value != current->end() && (value->is_object() || value->is_array())) {
                // Only objects and arrays are followed, so {"data":{"items":[{...}]}} finds the
                // items inside data.
                pending.push_back(&*value);
            }
        }
    }
    return {};
}

FeishuItem FeishuLibrary::_search_item(const json& item) {
    // The real tool keeps token, url and the time under result_meta; a key missing at the
    // top level is taken from there in the same order.
    const json empty = json::object();
    const auto meta_it = item.find("result_meta");
    const json& meta = meta_it != item.end() && meta_it->is_object() ? *meta_it : empty;
    const auto pick = [&](std::initializer_list<const char*> keys, const char* fallback) {
        // Every key is tried at the top level before any in result_meta, so a top-level name beats
        // a title inside result_meta.
        std::string value = first_text(item, keys);
        if (value.empty()) {
            value = first_text(meta, keys);
        }
        return value.empty() ? std::string(fallback) : value;
    };
    FeishuItem result;
    result["name"] = pick({"title", "name"}, "未命名资料");
    result["type"] = pick({"doc_type", "type", "obj_type"}, "file");
    result["token"] = pick({"token", "file_token", "obj_token"}, "");
    result["url"] = pick({"url", "link"}, "");
    result["updated_at"] = pick({"edit_time", "modified_time", "updated_at"}, "");
    return result;
}

// ---- running the tool ----

std::optional<fs::path> FeishuLibrary::_executable() const {
    // Tried in this order; the first name found on the search path wins.
    for (const char* name : {"lark-cli.cmd", "lark-cli.exe", "lark-cli"}) {
        if (auto found = platform::find_executable(name)) {
            return found;
        }
    }
    return std::nullopt;
}

json FeishuLibrary::_run(const std::vector<std::string>& arguments, const std::string& profile,
                         const fs::path& working_folder, std::chrono::milliseconds timeout) {
    const auto executable = _executable();
    if (!executable) {
        throw FeishuLibraryError("未安装飞书连接组件");
    }
    platform::LaunchSpec spec;
    spec.executable = *executable;
    if (!profile.empty()) {
        // The profile option goes before the command's own arguments; an empty profile leaves it
        // out.
        spec.arguments = {"--profile", profile};
    }
    spec.arguments.insert(spec.arguments.end(), arguments.begin(), arguments.end());
    // The child gets a copy of this process's environment minus REMOVED_VARIABLES and runs in
    // working_folder, which upload and download set to the file's folder.
    spec.environment = platform::current_environment();
    for (const std::string& name : REMOVED_VARIABLES) {
        spec.environment.erase(name);
    }
    spec.working_directory = working_folder;

    // A time-out or a tool that cannot start is no answer of the tool: std::runtime_error.
    const platform::CapturedRun run = platform::run_captured(spec, timeout, MAX_TOOL_OUTPUT);
    if (run.timed_out) {
        throw std::runtime_error("飞书连接组件长时间没有响应，已经停止");
    }
    const std::string output = text::sanitize_utf8(run.standard_output);
    const std::string errors = text::sanitize_utf8(run.standard_error);
    std::optional<json> answer = _parse_json(output);
    // When stdout holds no answer, or only an empty object or array, stderr's parse replaces it,
    // even when stderr yields no answer.
    if (empty_answer(answer)) {
        answer = _parse_json(errors);
    }
    if (run.exit_code != 0) {
        std::string message = answer ? _error_message(*answer) : "";
        // The first non-empty text wins: the answer's error message, then trimmed stderr, then
        // trimmed stdout, then a generic message.
        for (const std::string& candidate : {text::trim(errors), text::trim(output)}) {
            if (message.empty()) {
                message = candidate;
            }
        }
        throw FeishuLibraryError(message.empty() ? "飞书操作失败" : message);
    }
    // A successful exit still needs a parsable answer.
    if (!answer) {
        throw FeishuLibraryError("飞书返回内容无法识别");
    }
    return *answer;
}

std::vector<FeishuLibrary::Profile> FeishuLibrary::_profiles() {
    json answer;
    try {
        // The listing runs without a profile; a FeishuLibraryError counts as no profiles, but a
        // time-out still throws.
        answer = _run({"profile", "list"}, "", fs::current_path(), timeouts_.step);
    } catch (const FeishuLibraryError&) {
        return {};  // a failed listing counts as no profiles
    }
    std::vector<Profile> profiles;
    if (!answer.is_array()) {
        return profiles;
    }
    for (const json& entry : answer) {
        if (!entry.is_object()) {
            continue;
        }
        const auto name = entry.find("name");
        if (name == entry.end() || !name->is_string()) {
            continue;
        }
        const auto active = entry.find("active");
        // A profile is active only when its active field is the boolean true.
        profiles.push_back({name->get<std::string>(),
                            active != entry.end() && active->is_boolean() && active->get<bool>()});
    }
    return profiles;
}

std::string FeishuLibrary::_profile() {
    std::string preference;
    {
        // The lock covers only the settings access, not the tool run that follows.
        auto lock = settings_.lock();
        preference = text::trim(settings_.feishu_cli_profile);
    }
    const std::vector<Profile> profiles = _profiles();
    std::string chosen;
    const auto named = [&](const Profile& p) { return p.name == preference; };
    // The saved preference is kept only if the tool still lists it; otherwise the active profile
    // is taken, then the first one listed.
    if (!preference.empty() && std::any_of(profiles.begin(), profiles.end(), named)) {
        chosen = preference;
    } else {
        const auto active = std::find_if(profiles.begin(), profiles.end(),
                                         [](const Profile& p) { return p.active; });
        if (active != profiles.end()) {
            chosen = active->name;
        } else if (!profiles.empty()) {
            chosen = profiles.front().name;
        }
    }
    // A new choice is saved; when no profiles are listed, nothing is chosen and the stored
    // preference stays.
    if (!chosen.empty() && chosen != preference) {
        auto lock = settings_.lock();
        settings_.feishu_cli_profile = chosen;
        settings_.save();
    }
    return chosen;
}

std::string FeishuLibrary::_require_profile() {
    std::string profile = _profile();
    if (profile.empty()) {
        throw FeishuLibraryError("请先连接飞书资料库");
    }
    return profile;
}

// ---- operations ----

FeishuStatus FeishuLibrary::status(bool verify) {
    FeishuStatus status;
    status.profile = _profile();
    if (status.profile.empty()) {
        // Without a profile, installed reflects only whether the executable is found; with one,
        // the listing ran, so installed is set true.
        status.installed = _executable().has_value();
        status.message = "尚未配置飞书应用";
        return status;
    }
    status.installed = true;
    std::vector<std::string> arguments = {"auth", "status", "--json"};
    if (verify) {
        arguments.emplace_back("--verify");
    }
    json answer;
    try {
        answer = _run(arguments, status.profile, fs::current_path(), timeouts_.step);
    } catch (const FeishuLibraryError& e) {
        status.message = e.what();
        return status;
    }
    if (!answer.is_object()) {
        status.message = "飞书返回内容无法识别";
        return status;
    }
    const auto ok = answer.find("ok");
    // A missing ok counts as success, but a non-boolean ok counts as failure.
    const bool answer_ok = ok == answer.end() || (ok->is_boolean() && ok->get<bool>());
    // A current tool says "no user logged in" without the word "expired".
    const auto identity = answer.find("identity");
    bool user_missing = identity != answer.end() && identity->is_string() && *identity == "none";
    const auto identities = answer.find("identities");
    if (identities != answer.end() && identities->is_object()) {
        const auto user = identities->find("user");
        if (user != identities->end() && user->is_object()) {
            const auto user_status = user->find("status");
            // A user status other than the string "ready", including a non-string value, marks the
            // user as missing.
            user_missing = user_missing || (user_status != user->end() && *user_status != "ready");
        }
    }
    // Expiry is checked first, so an answer that is both expired and missing a user reports
    // expiry.
    if (!answer_ok || _contains_expired(answer)) {
        status.message = "飞书授权已过期";
    } else if (user_missing) {
        status.message = "尚未连接飞书资料库";
    } else {
        status.connected = true;
        status.message = "飞书已连接";
    }
    return status;
}

FeishuAuthRequest FeishuLibrary::begin_auth() {
    const std::string profile = _profile();
    if (profile.empty()) {
        throw FeishuLibraryError("尚未配置飞书开放平台应用");
    }
    // The login is started with --no-wait; the device code it returns is what complete_auth later
    // passes back.
    const json answer =
        _run({"auth", "login", "--domain", "drive", "--recommend", "--no-wait", "--json"}, profile,
             fs::current_path(), timeouts_.step);
    FeishuAuthRequest request;
    // The URL keys are tried in this order, and both the URL and the device code are required.
    request.verification_url =
        first_text(answer, {"verification_url", "verification_uri_complete", "verification_uri"});
    request.device_code = first_text(answer, {"device_code"});
    if (request.verification_url.empty() || request.device_code.empty()) {
        throw FeishuLibraryError("飞书没有返回授权地址");
    }
    return request;
}

json FeishuLibrary::complete_auth(const std::string& device_code) {
    const std::string code = text::trim(device_code);
    if (code.empty()) {
        throw FeishuLibraryError("授权信息已失效，请重新连接");
    }
    // _profile is used rather than _require_profile, so with no profile the tool runs without
    // --profile; the finish_login timeout applies and the raw answer is returned.
    return _run({"auth", "login", "--device-code", code, "--json"}, _profile(), fs::current_path(),
                timeouts_.finish_login);
}

std::vector<FeishuItem> FeishuLibrary::search(const std::string& query) {
    const std::string keyword = text::trim(query);
    const std::string profile = _require_profile();
    // The trimmed keyword is passed as it is, even when empty, asking for 20 results sorted by
    // edit time.
    const json answer = _run({"drive", "+search", "--as", "user", "--query", keyword, "--page-size",
                              "20", "--sort", "edit_time", "--json"},
                             profile, fs::current_path(), timeouts_.step);
    std::vector<FeishuItem> items;
    for (const json& item : _find_items(answer)) {
        items.push_back(_search_item(item));
    }
    return items;
}

json FeishuLibrary::upload(const std::string& file_path, const std::string& folder_token) {
    const fs::path path = resolve_user_path(platform::utf8_to_path(file_path));
    std::error_code ec;
    // The error_code overload keeps a failing check from throwing; a missing path or a directory
    // gets the same message.
    if (!fs::is_regular_file(path, ec)) {
        throw FeishuLibraryError("没有找到要上传的文件");
    }
    const std::string profile = _require_profile();
    // The tool takes only names inside its working folder.
    std::vector<std::string> arguments = {
        "drive", "+upload", "--as", "user", "--file", platform::path_to_utf8(path.filename()),
        "--json"};
    if (!folder_token.empty()) {
        arguments.insert(arguments.end(), {"--folder-token", folder_token});
    }
    // The parent folder becomes the working directory, matching the bare file name passed above.
    return _run(arguments, profile, path.parent_path(), timeouts_.transfer);
}

std::string FeishuLibrary::download(const std::string& file_token, const std::string& output_path) {
    const std::string token = text::trim(file_token);
    if (token.empty()) {
        throw FeishuLibraryError("请选择要下载的资料");
    }
    const fs::path path = resolve_user_path(platform::utf8_to_path(output_path));
    std::error_code ec;
    // Parent folders are created first; a failure reports the folder's path as sanitized UTF-8.
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
        throw FeishuLibraryError(ec.message() + "：" + user_path_text(path.parent_path()));
    }
    const std::string profile = _require_profile();
    _run({"drive", "+download", "--as", "user", "--file-token", token, "--output",
          platform::path_to_utf8(path.filename()), "--overwrite", "--json"},
         profile, path.parent_path(), timeouts_.transfer);
    // A zero exit is not enough on its own: the file must exist afterwards.
    if (!fs::exists(path, ec)) {
        throw FeishuLibraryError("飞书已返回成功，但没有找到下载文件");
    }
    // The resolved path is returned as UTF-8.
    return platform::path_to_utf8(path);
}

}  // namespace qm
