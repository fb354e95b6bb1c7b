/*
 * Reads Codex's conversation threads from its SQLite state database and turns them into catalog
 * records grouped by project folder. load_codex_catalog copies the rows out and closes the
 * database first. It then cleans each working directory lexically, applies any workspace alias
 * matched by a case-folded key, and checks whether the folder exists. Path cleaning picks Windows
 * or POSIX rules from how the path begins. group_projects gathers the records by workspace and
 * orders projects by their newest conversation.
 */
#include "core/codex_catalog.h"

#include <unicode/ucasemap.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "core/text.h"
#include "platform/system.h"
#include "platform/utf8_path.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Long-path forms are stripped before cleaning: "\\?\C:\a" cleans as "C:\a", and
// "\\?\UNC\srv\share\a" as "\\srv\share\a".
constexpr std::string_view LONG_PATH_PREFIX = R"(\\?\)";
constexpr std::string_view LONG_UNC_PREFIX = R"(\\?\UNC\)";

// Only ASCII letters count as drive letters; "1:" or a lone "C" does not.
bool starts_with_drive(std::string_view value) {
    return value.size() >= 2 && value[1] == ':' &&
           ((value[0] >= 'A' && value[0] <= 'Z') || (value[0] >= 'a' && value[0] <= 'z'));
}

// A drive letter, the long-path prefix, or a network share (\\server\share).
bool is_windows_style(std::string_view value) {
    return starts_with_drive(value) || value.starts_with(R"(\\)");
}

// Which rule a path follows: Windows-style and POSIX paths are recognised by their start, so
// both kinds are handled alike on every system; anything else follows the system's own rule.
bool follows_windows_rule(std::string_view value) {
    if (is_windows_style(value)) {
        return true;
    }
    if (value.starts_with('/')) {
        return false;
    }
    // Paths with neither start, such as "a\b" or "proj", are relative and follow the running
    // system's rule.
    return platform::is_windows();
}

// Keeps empty pieces, which resolve_components then drops. For example, "a//b" gives "a", "" and
// "b", and an empty input gives one empty piece.
std::vector<std::string_view> split(std::string_view value, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = value.find(separator, start);
        parts.push_back(value.substr(start, end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

// Drops empty and "." components and resolves ".." lexically; ".." above a root goes away,
// above the start of a relative path it stays.
std::vector<std::string_view> resolve_components(std::string_view rest, char separator,
                                                 bool rooted) {
    std::vector<std::string_view> out;
    for (std::string_view part : split(rest, separator)) {
        if (part.empty() || part == ".") {
            continue;
        }
        // A rooted "\a\..\..\b" gives "b", because the second ".." is dropped at the root. A
        // relative "a/../../b" gives ".." and "b", and a kept ".." is never popped by a later one.
        if (part == "..") {
            if (!out.empty() && out.back() != "..") {
                out.pop_back();
                continue;
            }
            if (rooted) {
                continue;
            }
        }
        out.push_back(part);
    }
    return out;
}

// An empty result becomes ".", so a relative path that resolves to nothing, such as "a/..", stays
// usable. A rooted path keeps its "/" or "C:\" prefix.
std::string join_components(std::string prefix, const std::vector<std::string_view>& parts,
                            char separator) {
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            prefix.push_back(separator);
        }
        prefix.append(parts[i]);
    }
    return prefix.empty() ? std::string(".") : prefix;
}

// The drive part of a Windows path with "\" separators: "C:" or "\\server\share".
std::size_t windows_drive_length(std::string_view path) {
    if (path.size() >= 2 && path[1] == ':') {
        return 2;
    }
    // A share form counts only when the third character is not "\". "\\srv\share\a" gives 11, the
    // length of "\\srv\share". "\\srv" with no share, or "\\srv\\x" with an empty share, gives 0.
    if (path.starts_with(R"(\\)") && (path.size() == 2 || path[2] != '\\')) {
        const std::size_t server_end = path.find('\\', 2);
        if (server_end == std::string_view::npos) {
            return 0;
        }
        const std::size_t share_end = path.find('\\', server_end + 1);
        if (share_end == server_end + 1) {
            return 0;
        }
        return share_end == std::string_view::npos ? path.size() : share_end;
    }
    return 0;
}

std::string clean_windows_path(std::string_view value) {
    std::string path;
    if (value.starts_with(LONG_UNC_PREFIX)) {
        // \\?\UNC\server\share is the long form of \\server\share.
        path = R"(\\)" + std::string(value.substr(LONG_UNC_PREFIX.size()));
    } else if (value.starts_with(LONG_PATH_PREFIX)) {
        path = value.substr(LONG_PATH_PREFIX.size());
    } else {
        path = value;
    }
    // Forward slashes become backslashes first, so "C:/a/./b" cleans to "C:\a\b".
    std::replace(path.begin(), path.end(), '/', '\\');
    const std::size_t drive = windows_drive_length(path);
    std::string prefix = path.substr(0, drive);
    std::string_view rest = std::string_view(path).substr(drive);
    // A drive with no backslash after it, as in "C:a", is drive-relative: rooted is false, so a
    // ".." above its start is kept.
    const bool rooted = rest.starts_with('\\');
    if (rooted) {
        prefix.push_back('\\');
    }
    return join_components(std::move(prefix), resolve_components(rest, '\\', rooted), '\\');
}

// A relative path that resolves to nothing becomes ".", and "/.." becomes "/".
std::string clean_posix_path(std::string_view value) {
    const bool rooted = value.starts_with('/');
    return join_components(rooted ? "/" : "", resolve_components(value, '/', rooted), '/');
}

// Unicode lower case, as Windows compares folder names regardless of case in every script.
std::string to_lower_unicode(std::string_view value) {
    struct CloseCaseMap {
        void operator()(UCaseMap* map) const { ucasemap_close(map); }
    };
    UErrorCode status = U_ZERO_ERROR;
    // An empty locale name selects the root case rules rather than a language-specific set.
    std::unique_ptr<UCaseMap, CloseCaseMap> map(ucasemap_open("", 0, &status));
    if (U_FAILURE(status)) {
        return text::to_lower_ascii(value);
    }
    // Input is made valid UTF-8 first. The first buffer leaves 16 bytes of slack for lower-case
    // forms that are longer than their source.
    const std::string source = text::sanitize_utf8(value);
    std::string out(source.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        const int32_t length =
            ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                 source.data(), static_cast<int32_t>(source.size()), &status);
        // On overflow ICU reports the length it needs, so the buffer is resized to that length
        // plus one and the conversion runs once more. Any other failure, or a second overflow,
        // falls back to ASCII-only lowering.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) {
            return text::to_lower_ascii(value);
        }
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return text::to_lower_ascii(value);
}

// Each candidate is collapsed and cut before it is tested, so a whitespace-only title falls
// through to the next value.
std::string first_non_blank(std::initializer_list<std::string_view> values, std::size_t limit) {
    for (std::string_view value : values) {
        std::string summary = _summary(value, limit);
        if (!summary.empty()) {
            return summary;
        }
    }
    return {};
}

// A file-system error reads as "not a folder", and an empty workspace is never looked up.
bool is_folder(const std::string& workspace) {
    std::error_code error;
    return !workspace.empty() && fs::is_directory(platform::utf8_to_path(workspace), error);
}

}  // namespace

// ordered_json keeps the keys in the order written here, so each serialized record has a fixed
// field order.
nlohmann::ordered_json ConversationRecord::as_dict() const {
    return nlohmann::ordered_json{
        {"runtime", runtime},       {"thread_id", thread_id},
        {"workspace", workspace},   {"workspace_exists", workspace_exists},
        {"title", title},           {"summary", summary},
        {"created_at", created_at}, {"updated_at", updated_at},
        {"archived", archived},     {"model", model}};
}

// Each project embeds its conversations in full under "conversations".
nlohmann::ordered_json ProjectRecord::as_dict() const {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ConversationRecord& conversation : conversations) {
        list.push_back(conversation.as_dict());
    }
    return nlohmann::ordered_json{{"workspace", workspace},
                                  {"name", name},
                                  {"updated_at", updated_at},
                                  {"conversations", std::move(list)}};
}

// Empty input stays empty instead of becoming ".".
std::string _clean_path(std::string_view value) {
    if (value.empty()) {
        return {};
    }
    return follows_windows_rule(value) ? clean_windows_path(value) : clean_posix_path(value);
}

// Runs of whitespace collapse to one space and the ends are trimmed before the cut to limit code
// points, so "  a \n b " with limit 3 gives "a b".
std::string _summary(std::string_view value, std::size_t limit) {
    return text::first_code_points(text::join(text::split_whitespace(value), " "), limit);
}

// Windows-rule paths compare regardless of case and separator, so "C:\Users\A" and "c:/users/a"
// give the same key. POSIX paths stay case-sensitive.
std::string _path_key(std::string_view cleaned) {
    if (!follows_windows_rule(cleaned)) {
        return std::string(cleaned);
    }
    std::string key = to_lower_unicode(cleaned);
    std::replace(key.begin(), key.end(), '/', '\\');
    return key;
}

// A path that ends in its separator, such as "C:\" or "/", has no last name and is returned whole.
std::string _path_name(std::string_view cleaned) {
    const char separator = follows_windows_rule(cleaned) ? '\\' : '/';
    const std::size_t last = cleaned.rfind(separator);
    const std::string_view name =
        last == std::string_view::npos ? cleaned : cleaned.substr(last + 1);
    return std::string(name.empty() ? cleaned : name);
}

// A missing database file means an empty catalog, not an error. The busy time-out lets reads wait
// up to three seconds while another connection holds a lock.
std::optional<SqliteDb> open_codex_state(std::string_view runtime) {
    const fs::path path = codex_home(runtime) / CODEX_STATE_DATABASE;
    std::error_code error;
    if (!fs::exists(path, error)) {
        return std::nullopt;
    }
    SqliteDb db(path, SqliteDb::Mode::ReadOnly);
    db.set_busy_timeout(std::chrono::seconds(3));
    return db;
}

std::vector<ConversationRecord> load_codex_catalog(
    std::size_t limit, const std::optional<StringMap>& workspace_aliases,
    std::string_view runtime) {
    const std::string runtime_id = normalize_runtime(runtime);

    struct Row {
        std::string id, cwd, title, preview, model;
        std::int64_t created_at = 0, updated_at = 0, archived = 0;
    };
    std::vector<Row> rows;
    {
        std::optional<SqliteDb> db = open_codex_state(runtime_id);
        if (!db) {
            return {};
        }
        // Nulls read as empty texts and zeros, as Codex leaves some columns unset.
        SqliteStatement select = db->prepare(
            "SELECT id, cwd, title, preview, created_at, updated_at, archived, model "
            "FROM threads "
            "WHERE COALESCE(cwd, '') <> '' "
            "AND (COALESCE(has_user_event, 0) = 1 OR COALESCE(preview, '') <> '') "
            "ORDER BY updated_at DESC LIMIT ?");
        // Rows must have a working directory and either a user event or a preview, and come newest
        // first. The limit is clamped to INT64_MAX so the cast cannot turn it negative.
        select.bind(1, static_cast<std::int64_t>(std::min<std::size_t>(limit, INT64_MAX)));
        while (select.step()) {
            // Texts travel on as JSON, which holds only valid UTF-8.
            const auto text = [&](int column) {
                return text::sanitize_utf8(select.column_text(column));
            };
            rows.push_back(Row{.id = text(0),
                               .cwd = text(1),
                               .title = text(2),
                               .preview = text(3),
                               .model = text(7),
                               .created_at = select.column_int64(4),
                               .updated_at = select.column_int64(5),
                               .archived = select.column_int64(6)});
        }
    }  // closed here, before any folder is looked at

    // Alias keys are cleaned and case-folded like each row's directory, so an alias written
    // "C:/Work/" matches a thread recorded in "c:\work". Alias targets are cleaned but keep their
    // case.
    std::unordered_map<std::string, std::string> aliases;
    if (workspace_aliases) {
        for (const auto& [source, target] : *workspace_aliases) {
            aliases[_path_key(_clean_path(source))] = _clean_path(target);
        }
    }

    std::vector<ConversationRecord> records;
    records.reserve(rows.size());
    for (Row& row : rows) {
        std::string workspace = _clean_path(row.cwd);
        // When an alias matches, both the existence check and the stored workspace use its target.
        if (auto alias = aliases.find(_path_key(workspace)); alias != aliases.end()) {
            workspace = alias->second;
        }
        ConversationRecord record;
        record.runtime = runtime_id;
        record.thread_id = std::move(row.id);
        record.workspace_exists = is_folder(workspace);
        record.workspace = std::move(workspace);
        // The title prefers the thread title and the summary prefers the preview, each falling
        // back to the other. Only an empty title gets the untitled placeholder, so the summary may
        // stay empty.
        record.title = first_non_blank({row.title, row.preview}, CATALOG_TITLE_LIMIT);
        if (record.title.empty()) {
            record.title = UNTITLED_CONVERSATION;
        }
        record.summary = first_non_blank({row.preview, row.title}, DEFAULT_SUMMARY_LIMIT);
        record.created_at = row.created_at;
        record.updated_at = row.updated_at;
        // Any nonzero archived value counts as archived.
        record.archived = row.archived != 0;
        record.model = _summary(row.model, CATALOG_MODEL_LIMIT);
        records.push_back(std::move(record));
    }
    return records;
}

std::vector<ProjectRecord> group_projects(const std::vector<ConversationRecord>& conversations) {
    std::vector<ProjectRecord> projects;
    std::unordered_map<std::string, std::size_t> index;
    // Projects are keyed by the exact workspace text, not by _path_key. Each project keeps its
    // conversations in input order and takes the newest updated_at among them.
    for (const ConversationRecord& conversation : conversations) {
        auto [it, added] = index.try_emplace(conversation.workspace, projects.size());
        if (added) {
            ProjectRecord project;
            project.workspace = conversation.workspace;
            project.name = _path_name(conversation.workspace);
            projects.push_back(std::move(project));
        }
        ProjectRecord& project = projects[it->second];
        project.updated_at = std::max(project.updated_at, conversation.updated_at);
        project.conversations.push_back(conversation);
    }
    // The sort is stable, so projects with equal updated_at keep the order in which they were
    // first seen.
    std::stable_sort(
        projects.begin(), projects.end(),
        [](const ProjectRecord& a, const ProjectRecord& b) { return a.updated_at > b.updated_at; });
    return projects;
}

}  // namespace qm
