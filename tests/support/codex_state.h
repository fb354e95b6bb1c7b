#pragma once

// A Codex state database made with the `threads` schema that the real Codex CLI 0.169 wrote
// (recorded under tests/peers/recorded), for the cases the CLI cannot be made to produce.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/sqlite_db.h"

namespace qm::test {

struct ThreadRow {
    std::string id;
    std::string cwd;
    std::string title;
    std::string preview;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    bool archived = false;
    std::optional<std::string> model;  // NULL when absent
    bool has_user_event = true;
    std::string rollout_path;
};

class CodexStateDb {
  public:
    // Creates `state_5.sqlite` in `codex_home`, in WAL mode as Codex keeps it.
    explicit CodexStateDb(const std::filesystem::path& codex_home);

    void insert(const ThreadRow& row);
    SqliteDb& db() { return db_; }

  private:
    SqliteDb db_;
};

}  // namespace qm::test
