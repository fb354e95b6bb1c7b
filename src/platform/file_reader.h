#pragma once

// Reading local files that the program does not own alone (the user, a dotfiles set-up or
// another program may have put anything there): only regular files are read, opening never
// blocks on a pipe or a device, and no read goes beyond a bound fixed for each kind of file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace qm::platform {

inline constexpr std::uint64_t KiB = 1024;
inline constexpr std::uint64_t MiB = 1024 * KiB;

// The bound of each kind of file, far above any real one.
inline constexpr std::uint64_t SETTINGS_FILE_LIMIT = 16 * MiB;        // config.json
inline constexpr std::uint64_t SECRETS_FILE_LIMIT = 16 * MiB;         // secrets.json
inline constexpr std::uint64_t SECRET_KEY_FILE_LIMIT = 4 * KiB;       // secrets.key (32 bytes)
inline constexpr std::uint64_t CODEX_CONFIG_FILE_LIMIT = 16 * MiB;    // Codex's config.toml
inline constexpr std::uint64_t DEVICES_FILE_LIMIT = 16 * MiB;         // the gateway's devices.json
inline constexpr std::uint64_t SYSTEM_SETTINGS_FILE_LIMIT = 1 * MiB;  // autostart entry, XDG dirs
// Codex's rollout files are streamed; one line (one JSON record) may hold this much.
inline constexpr std::uint64_t ROLLOUT_LINE_LIMIT = 64 * MiB;

// Why a file could not be read. The message names the file (and the bound, when that was
// the reason), in the form "not a regular file: '/path/config.json'".
class FileReadError : public std::runtime_error {
  public:
    enum class Reason {
        not_regular,  // a folder, pipe, device, socket (or a link where links are refused)
        too_large,    // more bytes than the bound
        unreadable,   // the system refused (access denied, I/O error, ...)
    };
    FileReadError(Reason reason, const std::string& message)
        : std::runtime_error(message), reason_(reason) {}
    Reason reason() const { return reason_; }

  private:
    Reason reason_;
};

enum class Links { follow, refuse };

// The whole file, at most `limit` bytes; nullopt when nothing is there (a link whose target
// is missing included). Throws FileReadError otherwise. Links are followed unless refused.
std::optional<std::string> read_local_file(const std::filesystem::path& path, std::uint64_t limit,
                                           Links links = Links::follow);

// "16 MiB", "4 KiB", "100 bytes": a bound as the error messages state it.
std::string describe_size(std::uint64_t bytes);

// Reads a file line by line, holding at most one line (up to its bound) in memory.
class LineReader {
  public:
    // nullopt when nothing is there; throws FileReadError when it is no regular file or cannot
    // be opened.
    static std::optional<LineReader> open(const std::filesystem::path& path,
                                          std::uint64_t max_line);

    ~LineReader();
    LineReader(LineReader&&) noexcept;
    LineReader& operator=(LineReader&&) noexcept;

    // The next line without its line feed (and a carriage return before it); false at the
    // end. A line longer than the bound gives its first `max_line` bytes with `cut` set and
    // the rest of it is skipped. Throws FileReadError when reading fails.
    bool next(std::string& line, bool& cut);

    struct Impl;

  private:
    explicit LineReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::platform
