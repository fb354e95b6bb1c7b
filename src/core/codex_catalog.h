#pragma once

// The conversations that Codex itself recorded for a runtime, grouped into projects by folder.
// Codex's state database is only ever read: one query on a read-only connection that is closed
// at once, so Codex's own writes never wait for us.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/codex_runtime.h"
#include "core/settings.h"
#include "core/sqlite_db.h"

namespace qm {

inline constexpr const char* CODEX_STATE_DATABASE = "state_5.sqlite";
inline constexpr std::size_t DEFAULT_CATALOG_LIMIT = 500;
inline constexpr std::size_t DEFAULT_SUMMARY_LIMIT = 420;
inline constexpr std::size_t CATALOG_TITLE_LIMIT = 180;
inline constexpr std::size_t CATALOG_MODEL_LIMIT = 80;
inline constexpr const char* UNTITLED_CONVERSATION = "未命名对话";

// One conversation; its map form travels to the cloud service, so names and order are fixed.
struct ConversationRecord {
    std::string runtime;
    std::string thread_id;
    std::string workspace;
    bool workspace_exists = false;
    std::string title;
    std::string summary;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    bool archived = false;
    std::string model;

    nlohmann::ordered_json as_dict() const;
    bool operator==(const ConversationRecord&) const = default;
};

struct ProjectRecord {
    std::string workspace;
    std::string name;
    std::int64_t updated_at = 0;
    std::vector<ConversationRecord> conversations;

    nlohmann::ordered_json as_dict() const;
};

// Codex's state database of the runtime, read-only with a 3 s busy wait; nullopt when the
// file does not exist. Open failures throw SqliteError.
std::optional<SqliteDb> open_codex_state(std::string_view runtime);

// Newest first, at most `limit`. No database: empty. A database that cannot be read in time
// or lacks a column throws SqliteError; an unsupported runtime std::invalid_argument.
std::vector<ConversationRecord> load_codex_catalog(
    std::size_t limit = DEFAULT_CATALOG_LIMIT,
    const std::optional<StringMap>& workspace_aliases = std::nullopt,
    std::string_view runtime = RUNTIME_CODEX);

// Projects by exact folder text, most recently updated first; ties keep first appearance.
std::vector<ProjectRecord> group_projects(const std::vector<ConversationRecord>& conversations);

// Windows-style paths (a drive letter, the \\?\ prefix or a \\server\share) keep the Windows
// rule: prefix dropped, "\" separators, "." and ".." resolved. POSIX paths ("/...") are normalised
// with
// "/" and keep their letter case. Anything else follows the rule of the system we run on.
std::string _clean_path(std::string_view value);

// White space runs as one blank, trimmed, at most `limit` code points.
std::string _summary(std::string_view value, std::size_t limit = DEFAULT_SUMMARY_LIMIT);

// How paths are compared for aliases: Windows-style ones ignore letter case ("/" as "\"),
// POSIX ones are compared as written.
std::string _path_key(std::string_view cleaned);

// The last component of a cleaned path; the whole path when that is empty (a root).
std::string _path_name(std::string_view cleaned);

}  // namespace qm
