// Every test program runs with its own profile, application-data and Codex folders, so no test
// reads or writes the user's real ones.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>

#include "platform/utf8_path.h"
#include "support/test_env.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    // Messages of the system's error boxes would wait for a click that never comes.
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    qm::test::TempDir home("qm-home");
    const auto set = [](const char* name, const std::filesystem::path& value) {
        std::filesystem::create_directories(value);
        ::SetEnvironmentVariableW(qm::platform::utf8_to_path(name).c_str(), value.c_str());
    };
    set("USERPROFILE", home.path());
    set("HOME", home.path());
    set("APPDATA", home / "AppData/Roaming");
    set("LOCALAPPDATA", home / "AppData/Local");
    set("CODEX_HOME", home / ".codex");
    for (const wchar_t* name :
         {L"QUENMORAL_CODEX_HOME", L"CODEX_PLUS_CODEX_HOME", L"CODEX_PLUS_PATH",
          L"CODEX_DESKTOP_PATH", L"QUENMORAL_CODEX_API_KEY"}) {
        ::SetEnvironmentVariableW(name, nullptr);
    }
    return RUN_ALL_TESTS();
}
