// Every test binary runs with its own home, data and Codex folders, so no test ever reads
// or writes the real ones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/test_env.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    qm::test::TempDir home("qm-home");
    const auto set = [](const char* name, const std::filesystem::path& value) {
        std::filesystem::create_directories(value);
        ::setenv(name, value.c_str(), 1);
    };
    set("HOME", home.path());
    set("APPDATA", home / "AppData/Roaming");
    set("LOCALAPPDATA", home / "AppData/Local");
    set("XDG_CONFIG_HOME", home / ".config");
    set("XDG_DATA_HOME", home / ".local/share");
    set("CODEX_HOME", home / ".codex");
    for (const char* name : {"QUENMORAL_CODEX_HOME", "CODEX_PLUS_CODEX_HOME", "CODEX_PLUS_PATH",
                             "CODEX_DESKTOP_PATH", "QUENMORAL_CODEX_API_KEY"}) {
        ::unsetenv(name);
    }
    return RUN_ALL_TESTS();
}
