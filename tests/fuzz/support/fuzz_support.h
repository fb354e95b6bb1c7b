#pragma once

// Shared by the fuzz targets: a scratch folder for the files a target writes, and a check
// that ends the run with a message (libFuzzer then keeps the input as a crash).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include <unistd.h>

namespace qm::fuzz {

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", condition, file, line);
    std::abort();
}

#define QM_FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::qm::fuzz::check_failed(#condition, __FILE__, __LINE__))

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Puts the input in place as a file that the program will read.
inline void write_input(const std::filesystem::path& path, std::string_view content) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(content.data(), 1, content.size(), file) != content.size() ||
        std::fclose(file) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

// The file's bytes as they are now.
inline std::string read_back(const std::filesystem::path& path) {
    std::string content;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        std::perror(path.c_str());
        std::abort();
    }
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) {
        content.append(buffer, n);
    }
    std::fclose(file);
    return content;
}

// One folder for the whole run, on a memory file system where there is one (a target writes
// files for every input), removed when the process ends. Home and data folders point into
// it, so nothing a target does reaches the user's own.
const std::filesystem::path& scratch_folder();

}  // namespace qm::fuzz

inline const std::filesystem::path& qm::fuzz::scratch_folder() {
    // Never destroyed: the removal at exit still needs it.
    static const std::filesystem::path* const folder = [] {
        std::filesystem::path base = "/dev/shm";
        std::error_code ec;
        if (!std::filesystem::is_directory(base, ec) || ::access(base.c_str(), W_OK) != 0) {
            base = std::filesystem::temp_directory_path();
        }
        std::string pattern = (base / "qm-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        const auto* made = new std::filesystem::path(pattern);
        for (const char* name : {"HOME", "APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME",
                                 "XDG_DATA_HOME", "CODEX_HOME"}) {
            ::setenv(name, (*made / "home").c_str(), 1);
        }
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch_folder(), ignored);
        });
        return made;
    }();
    return *folder;
}
