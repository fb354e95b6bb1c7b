#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace qm::test {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    explicit TempDir(const std::string& prefix = "qm-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& child) const {
        return path_ / child;
    }

  private:
    std::filesystem::path path_;
};

// Sets (or with nullopt, unsets) a variable for the life of the object, then restores it.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

void write_text(const std::filesystem::path& path, const std::string& content);
std::string read_text(const std::filesystem::path& path);

// The folder of a stand-in program built from tests/fakes/programs/<name>.cpp.
std::filesystem::path fake_program_dir(const std::string& name);

// The folder holding the pinned outside programs (node_modules/.bin of tests/peers).
std::filesystem::path peers_bin_dir();

// The checkout, tests/peers, and where the window and page pictures go. They live in this
// one object file, so a checkout at another path recompiles it alone.
std::filesystem::path source_dir();
std::filesystem::path peers_dir();
std::filesystem::path screenshot_dir();

}  // namespace qm::test
