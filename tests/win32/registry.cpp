// The current user's Run key and the uninstall keys, through the registry API.
#include <gtest/gtest.h>

#include <windows.h>

#include "platform/autostart.h"
#include "platform/installed_programs.h"
#include "platform/utf8_path.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Both paths are relative to HKEY_CURRENT_USER in every use here.
constexpr const wchar_t* RUN_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* UNINSTALL_KEY = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Reads the Run value directly through the registry API. It returns nullopt when the value is
// missing or does not fit the 4096-byte buffer, the text for REG_SZ, and an empty string for any
// other type; RRF_NOEXPAND keeps a REG_EXPAND_SZ value unexpanded and of that type.
std::optional<std::wstring> run_value(const wchar_t* name, DWORD* type = nullptr) {
    wchar_t data[2048];
    // `size` counts bytes, not characters, as RegGetValueW expects.
    DWORD size = sizeof data;
    DWORD found_type = 0;
    if (::RegGetValueW(HKEY_CURRENT_USER, RUN_KEY, name, RRF_RT_ANY | RRF_NOEXPAND, &found_type,
                       data, &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    if (type != nullptr) {
        *type = found_type;
    }
    return found_type == REG_SZ ? std::wstring(data) : std::wstring();
}

// RegSetKeyValueW creates the subkey when it is missing; the ASSERT returns only from this helper,
// not from the calling test.
void set_value(HKEY root, const std::wstring& key, const wchar_t* name, DWORD type,
               const void* data, DWORD size) {
    ASSERT_EQ(::RegSetKeyValueW(root, key.c_str(), name, type, data, size), ERROR_SUCCESS);
}

void set_text(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& text,
              DWORD type = REG_SZ) {
    // The size includes the terminating null: "abc" gives (3 + 1) * 2 = 8 bytes, an empty text 2
    // bytes.
    set_value(root, key, name, type, text.c_str(),
              static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

class RunKey : public testing::Test {
  protected:
    // Runs even after a failed assertion, so no run leaves the value behind.
    void TearDown() override { platform::remove_autostart_entry("QuenmoralAI"); }
};

TEST_F(RunKey, WriteReadAndDeleteTheProgramsValue) {
    // Clears any value left from earlier so the first check starts from nothing.
    platform::remove_autostart_entry("QuenmoralAI");
    EXPECT_FALSE(platform::autostart_entry_exists("QuenmoralAI"));

    const fs::path executable = platform::current_executable();
    EXPECT_TRUE(executable.is_absolute());
    EXPECT_EQ(executable.extension(), ".exe");
    const std::string command = platform::quoted_command(executable);
    platform::set_autostart_entry("QuenmoralAI", command);
    DWORD type = 0;
    // quoted_command wraps the absolute path in double quotes and adds nothing else.
    EXPECT_EQ(run_value(L"QuenmoralAI", &type), L"\"" + executable.native() + L"\"");
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_TRUE(platform::autostart_entry_exists("QuenmoralAI"));

    // Another copy's entry is replaced whole.
    platform::set_autostart_entry("QuenmoralAI", "\"D:\\其他\\QuenmoralAI.exe\"");
    // The second write replaces the first value whole.
    EXPECT_EQ(run_value(L"QuenmoralAI"), L"\"D:\\其他\\QuenmoralAI.exe\"");

    platform::remove_autostart_entry("QuenmoralAI");
    platform::remove_autostart_entry("QuenmoralAI");  // a missing value is no error
    EXPECT_FALSE(platform::autostart_entry_exists("QuenmoralAI"));
    EXPECT_EQ(run_value(L"QuenmoralAI"), std::nullopt);
    // An empty value name is rejected with invalid_argument before anything is written.
    EXPECT_THROW(platform::set_autostart_entry("", command), std::invalid_argument);
}

TEST_F(RunKey, AValueOfAnotherTypeStillCountsAsAnEntry) {
    const DWORD number = 1;
    set_value(HKEY_CURRENT_USER, RUN_KEY, L"QuenmoralAI", REG_DWORD, &number, sizeof number);
    // Any value under the name counts as an entry, whatever its type; the write that follows
    // replaces it with REG_SZ.
    EXPECT_TRUE(platform::autostart_entry_exists("QuenmoralAI"));
    platform::set_autostart_entry("QuenmoralAI", "\"C:\\QuenmoralAI.exe\"");
    DWORD type = 0;
    EXPECT_EQ(run_value(L"QuenmoralAI", &type), L"\"C:\\QuenmoralAI.exe\"");
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
}

class UninstallKeys : public testing::Test {
  protected:
    // Keys of the current user's list, removed afterwards.
    std::wstring program_key(const std::wstring& name) {
        // Each key is recorded before it is returned, so TearDown deletes it even when a later
        // step fails.
        created_.push_back(std::wstring(UNINSTALL_KEY) + L"\\" + name);
        return created_.back();
    }
    void TearDown() override {
        // RegDeleteTreeW removes each recorded key together with its values.
        for (const auto& key : created_) {
            ::RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
        }
    }

  private:
    std::vector<std::wstring> created_;
};

// Of the seven keys only A and B qualify: a display name equal to the one looked for ignoring
// case, plus a non-empty string location. C's name is a number, D has no location, E's location is
// empty, F names another program, and G's location is binary.
TEST_F(UninstallKeys, LocationsOfTheProgramByDisplayNameWithBadValuesSkipped) {
    const auto a = program_key(L"QM-Test-A");
    set_text(HKEY_CURRENT_USER, a, L"DisplayName", L"Codex++");
    set_text(HKEY_CURRENT_USER, a, L"InstallLocation", L"C:\\Tools\\Codex++ 工具");
    const auto b = program_key(L"QM-Test-B");
    set_text(HKEY_CURRENT_USER, b, L"DisplayName", L"CODEX++");
    set_text(HKEY_CURRENT_USER, b, L"InstallLocation", L"%QM_TEST_ROOT%\\codex", REG_EXPAND_SZ);
    const auto c = program_key(L"QM-Test-C");  // a number where a name belongs
    const DWORD number = 7;
    set_value(HKEY_CURRENT_USER, c, L"DisplayName", REG_DWORD, &number, sizeof number);
    set_text(HKEY_CURRENT_USER, c, L"InstallLocation", L"C:\\wrong-type");
    const auto d = program_key(L"QM-Test-D");  // no location
    set_text(HKEY_CURRENT_USER, d, L"DisplayName", L"Codex++");
    const auto e = program_key(L"QM-Test-E");  // an empty location names no folder
    set_text(HKEY_CURRENT_USER, e, L"DisplayName", L"Codex++");
    set_text(HKEY_CURRENT_USER, e, L"InstallLocation", L"");
    const auto f = program_key(L"QM-Test-F");  // another program
    set_text(HKEY_CURRENT_USER, f, L"DisplayName", L"Codex");
    set_text(HKEY_CURRENT_USER, f, L"InstallLocation", L"C:\\other");
    const auto g = program_key(L"QM-Test-G");  // a location of another type
    set_text(HKEY_CURRENT_USER, g, L"DisplayName", L"codex++");
    set_value(HKEY_CURRENT_USER, g, L"InstallLocation", REG_BINARY, "C:\\", 3);

    // Set only after B was written, so B's location is expanded when the locations are read,
    // giving D:\根\codex.
    test::ScopedEnv root("QM_TEST_ROOT", "D:\\根");
    const std::vector<fs::path> expected = {L"C:\\Tools\\Codex++ 工具", L"D:\\根\\codex"};
    std::vector<fs::path> found;
    // Machine-wide programs of this system may be listed too, after the user's own.
    for (const fs::path& location : platform::installed_program_locations("codex++")) {
        found.push_back(location);
    }
    ASSERT_GE(found.size(), expected.size());
    // Only the first two are compared, since machine-wide entries may follow the user's own.
    EXPECT_EQ(std::vector<fs::path>(found.begin(), found.begin() + 2), expected);
    // A name matching no key gives an empty list.
    EXPECT_TRUE(platform::installed_program_locations("No Such Program").empty());
}

}  // namespace
}  // namespace qm
