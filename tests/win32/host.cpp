// Host services: known folders, the application-data variables, keep-awake, the window-grouping
// identity, thread names, local time and the TCP probe.
#include <gtest/gtest.h>

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <winsock2.h>

#include "platform/app_identity.h"
#include "platform/autostart.h"
#include "platform/module.h"
#include "platform/paths.h"
#include "platform/power.h"
#include "platform/system.h"
#include "platform/tcp_probe.h"
#include "platform/thread_name.h"
#include "platform/utf8_path.h"
#include "support/test_env.h"
#include "support/win32_test_support.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Per-user registry key whose values name the shell folders; under Wine, move_to writes the new
// folder here as a REG_EXPAND_SZ value under the name given to the constructor.
constexpr const wchar_t* USER_SHELL_FOLDERS =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// Moves a known folder for the test's life, as a user moving Documents to another drive would:
// through the shell on Windows; Wine lacks SHSetKnownFolderPath, so there the user's folder list
// in the registry, which the shell reads, is changed instead.
class MovedKnownFolder {
  public:
    // Reads the folder's current path before moving it, so the destructor can put it back;
    // KF_FLAG_DONT_VERIFY returns the recorded path even when that folder does not exist.
    // CoTaskMemFree accepts a null pointer, so the free is correct whether or not the lookup
    // succeeded.
    MovedKnownFolder(REFKNOWNFOLDERID id, const wchar_t* registry_name, const fs::path& to)
        : id_(id), registry_name_(registry_name) {
        wchar_t* current = nullptr;
        if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &current))) {
            previous_ = current;
        }
        ::CoTaskMemFree(current);
        moved_ = move_to(to.native());
    }
    // Restores only when this object did the move and an earlier path was read; with previous_
    // empty there is no location to return to, so nothing is written.
    ~MovedKnownFolder() {
        if (moved_ && !previous_.empty()) {
            move_to(previous_);
        }
    }
    bool moved() const { return moved_; }

  private:
    // Returns whether the move took effect. The registry size is in bytes and counts the
    // terminating null: a 20-character path gives (20 + 1) * 2 = 42 bytes.
    bool move_to(const std::wstring& folder) {
        if (!test::under_wine()) {
            return SUCCEEDED(::SHSetKnownFolderPath(id_, 0, nullptr, folder.c_str()));
        }
        return ::RegSetKeyValueW(HKEY_CURRENT_USER, USER_SHELL_FOLDERS, registry_name_,
                                 REG_EXPAND_SZ, folder.c_str(),
                                 static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t))) ==
               ERROR_SUCCESS;
    }

    // Held by reference; the callers pass the FOLDERID_ constants, which live for the whole
    // program.
    const KNOWNFOLDERID& id_;
    const wchar_t* registry_name_;
    std::wstring previous_;
    bool moved_ = false;
};

// Folder names with Chinese text and a blank check that the paths survive the UTF-8 conversions.
// In the shell-folder key, Downloads has no short value name, so it is named by its known-folder
// GUID.
TEST(KnownFolders, DocumentsAndDownloadsFollowTheUsersFolders) {
    test::TempDir temp;
    const fs::path documents = temp.path() / platform::utf8_to_path("我的文档");
    const fs::path downloads = temp.path() / platform::utf8_to_path("下载 files");
    fs::create_directories(documents);
    fs::create_directories(downloads);
    MovedKnownFolder moved_documents(FOLDERID_Documents, L"Personal", documents);
    MovedKnownFolder moved_downloads(FOLDERID_Downloads, L"{374DE290-123F-4565-9164-39C4925E467B}",
                                     downloads);
    // If either move failed, the platform calls would report the real folders, so the test stops
    // here.
    ASSERT_TRUE(moved_documents.moved() && moved_downloads.moved());
    // fs::equivalent compares the files themselves, so spellings that differ in case or separators
    // still match; it throws if either path is missing.
    EXPECT_TRUE(fs::equivalent(platform::documents_dir(), documents))
        << platform::path_to_utf8(platform::documents_dir());
    EXPECT_TRUE(fs::equivalent(platform::downloads_dir(), downloads))
        << platform::path_to_utf8(platform::downloads_dir());
}

TEST(KnownFolders, ApplicationDataComesFromTheVariablesWithTheHomeInTheirPlace) {
    test::TempDir temp;
    const fs::path home = temp.path() / platform::utf8_to_path("用户");
    test::ScopedEnv profile("USERPROFILE", platform::path_to_utf8(home));
    test::ScopedEnv roaming("APPDATA", platform::path_to_utf8(home / "Roaming"));
    test::ScopedEnv local("LOCALAPPDATA", platform::path_to_utf8(home / "Local"));
    EXPECT_EQ(platform::home_dir(), home);
    EXPECT_EQ(platform::roaming_app_data_dir(), home / "Roaming");
    EXPECT_EQ(platform::local_app_data_dir(), home / "Local");
    // ScopedEnv with nullopt removes the variable, and with an empty string it sets it empty; both
    // count as absent, so the app-data folders fall back to the home folder. The guards unwind in
    // reverse order, which restores the original values.
    test::ScopedEnv no_roaming("APPDATA", std::nullopt);
    test::ScopedEnv empty_local("LOCALAPPDATA", "");
    EXPECT_EQ(platform::roaming_app_data_dir(), home);
    EXPECT_EQ(platform::local_app_data_dir(), home);
}

TEST(KeepAwake, HoldsTheSystemAwakeWhileOn) {
    platform::set_system_awake(true);
    EXPECT_TRUE(platform::system_awake_held());
    // The state in force is what the next call reports as the previous one.
    const EXECUTION_STATE on = ::SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    // set_system_awake(true) must ask for the system to stay on but not the display. Setting the
    // same flags again here leaves the held state unchanged.
    EXPECT_EQ(on & (ES_CONTINUOUS | ES_SYSTEM_REQUIRED), ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    EXPECT_EQ(on & ES_DISPLAY_REQUIRED, 0u);
    platform::set_system_awake(false);
    EXPECT_FALSE(platform::system_awake_held());
    // ES_CONTINUOUS alone clears any standing requirement, and its return value is the state that
    // set_system_awake(false) left behind.
    const EXECUTION_STATE off = ::SetThreadExecutionState(ES_CONTINUOUS);
    EXPECT_EQ(off & ES_SYSTEM_REQUIRED, 0u);
}

TEST(AppIdentity, TheTaskbarGroupsUnderTheProgramsId) {
    ASSERT_TRUE(platform::set_app_identity("AIQUENMORAL.QuenmoralAI.Desktop.0.4"));
    wchar_t* id = nullptr;
    const HRESULT result = ::GetCurrentProcessExplicitAppUserModelID(&id);
    // Only Wine may fail here; on Windows a failure reaches the ASSERT below.
    if (FAILED(result) && test::under_wine()) {
        GTEST_SKIP() << "Wine keeps no application user model id to read back (hr " << std::hex
                     << result << ")";
    }
    ASSERT_TRUE(SUCCEEDED(result));
    EXPECT_STREQ(id, L"AIQUENMORAL.QuenmoralAI.Desktop.0.4");
    ::CoTaskMemFree(id);
}

TEST(ThreadName, TheSystemKnowsTheThreadByItsName) {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // GetThreadDescription is looked up at run time because not every kernel32 exports it; the
    // cast passes through void* to turn the FARPROC into the exact function type.
    const auto get_description = reinterpret_cast<GetDescription>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (get_description == nullptr) {
        GTEST_SKIP() << "this system has no thread names";
    }
    std::wstring name;
    // The name is set and read on a fresh thread, so the test's own thread keeps its name;
    // GetCurrentThread is a pseudo-handle for the calling thread.
    std::thread([&] {
        platform::set_current_thread_name("codex-service");
        wchar_t* text = nullptr;
        if (SUCCEEDED(get_description(::GetCurrentThread(), &text)) && text != nullptr) {
            name = text;
            ::LocalFree(text);
        }
    }).join();
    EXPECT_EQ(name, L"codex-service");
}

TEST(LocalTime, BrokenDownInTheLocalZone) {
    const std::time_t now = std::time(nullptr);
    const std::tm local = platform::local_time(now);
    SYSTEMTIME system{};
    ::GetLocalTime(&system);
    // tm_year counts years since 1900. Minutes of the day are compared within 2 to allow for the
    // clock moving between the two reads; 13:59 gives 13 * 60 + 59 = 839.
    EXPECT_EQ(local.tm_year + 1900, system.wYear);
    EXPECT_EQ(local.tm_yday >= 0 && local.tm_yday <= 365, true);
    EXPECT_NEAR(local.tm_hour * 60 + local.tm_min, system.wHour * 60 + system.wMinute, 2);
}

TEST(TcpProbe, OpenAndClosedPortsOnTheLoopback) {
    WSADATA data{};
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
    const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    // Port 0 in address asks the system for a free port, which getsockname then writes back into
    // address.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    int length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ::ntohs(address.sin_port);

    // The open listener must accept a connection; after closesocket the same port refuses. An
    // unparsable host or port 0 gives false rather than an exception.
    EXPECT_TRUE(platform::tcp_port_open("127.0.0.1", port, 2000ms));
    ::closesocket(listener);
    EXPECT_FALSE(platform::tcp_port_open("127.0.0.1", port, 2000ms));
    EXPECT_FALSE(platform::tcp_port_open("not an address", port, 200ms));
    EXPECT_FALSE(platform::tcp_port_open("127.0.0.1", 0, 200ms));
    ::WSACleanup();
}

TEST(Modules, SystemLibrariesByNameAndMissingFilesReported) {
    // A bare system library name loads, and symbol returns null for a name the library does not
    // export.
    const auto kernel = platform::load_module("kernel32.dll");
    EXPECT_NE(kernel->symbol("GetTickCount64"), nullptr);
    EXPECT_EQ(kernel->symbol("QmNoSuchCall"), nullptr);

    test::TempDir dir("qm-modules");
    // A missing file must throw runtime_error naming the file; reaching ADD_FAILURE means
    // load_module returned normally.
    try {
        platform::load_module(dir.path() / "absent.dll");
        ADD_FAILURE() << "loaded a file that does not exist";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("absent.dll"), std::string::npos) << error.what();
    }
}

TEST(Modules, TheProgramsFolderHoldsTheRunningProgram) {
    wchar_t own[MAX_PATH] = {};
    // GetModuleFileNameW with a null module names the running program's file and returns 0 on
    // failure; current_executable's folder joined with that file name must be the same file.
    ASSERT_NE(::GetModuleFileNameW(nullptr, own, MAX_PATH), 0u);
    EXPECT_TRUE(fs::equivalent(
        platform::current_executable().parent_path() / fs::path(own).filename(), own));
}

}  // namespace
}  // namespace qm
