/*
 * Environment and file-system helpers for tests, with one implementation per platform for
 * variables and temporary folders. ScopedEnv saves a variable through read_variable when built and
 * puts it back through write_variable when destroyed. TempDir makes a uniquely named folder and
 * removes it with its contents.
 */
#include "support/test_env.h"

#include "platform/utf8_path.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace qm::test {

#ifdef _WIN32
namespace {

std::wstring wide(const std::string& utf8) {
    // The first call, with no buffer, returns the number of wide characters needed; the second
    // fills a string of that size.
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(),
                          length);
    return text;
}

std::optional<std::string> read_variable(const std::string& name) {
    const std::wstring key = wide(name);
    const DWORD length = ::GetEnvironmentVariableW(key.c_str(), nullptr, 0);
    // A zero length means a missing variable or an empty value; only ERROR_ENVVAR_NOT_FOUND means
    // missing.
    if (length == 0) {
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
            return std::nullopt;
        }
        return std::string();
    }
    std::wstring value(length, L'\0');
    // The second call returns the count without the terminating null, which the resize trims off.
    value.resize(::GetEnvironmentVariableW(key.c_str(), value.data(), length));
    return platform::path_to_utf8(std::filesystem::path(value));
}

// The C runtime's copy and the system's block, which the code under test reads. The runtime
// cannot hold an empty value (it removes the variable, in the system's block too), so the
// block is written last.
void write_variable(const std::string& name, const std::optional<std::string>& value) {
    const std::wstring key = wide(name);
    ::_wputenv_s(key.c_str(), value ? wide(*value).c_str() : L"");
    ::SetEnvironmentVariableW(key.c_str(), value ? wide(*value).c_str() : nullptr);
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
        // Names end in a random number below 1000000000. CreateDirectoryW fails on an existing
        // name, and after 18 failed tries the constructor throws.
        path_ = std::filesystem::temp_directory_path() /
                (prefix + "-" + std::to_string(random() % 1000000000u));
        if (::CreateDirectoryW(path_.c_str(), nullptr)) {
            return;
        }
        if (attempt > 16) {
            throw std::runtime_error("cannot make a temporary folder");
        }
    }
}
#else
namespace {

std::optional<std::string> read_variable(const std::string& name) {
    if (const char* value = std::getenv(name.c_str())) {
        return std::string(value);
    }
    return std::nullopt;
}

void write_variable(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    // mkdtemp replaces the XXXXXX in place and creates the folder with owner-only access.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}
#endif

TempDir::~TempDir() {
    std::error_code ec;
    // Owner rights are added back to the top folder first, so a test that made it read-only does
    // not block removal. Errors are ignored, so the destructor does not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), previous_(read_variable(name_)) {
    write_variable(name_, value);
}

ScopedEnv::~ScopedEnv() {
    write_variable(name_, previous_);
}

void write_text(const std::filesystem::path& path, const std::string& content) {
    // Missing parent folders are created, and an existing file is replaced byte for byte.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + platform::path_to_utf8(path));
    }
}

std::string read_text(const std::filesystem::path& path) {
    // A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::filesystem::path fake_program_dir(const std::string& name) {
    return std::filesystem::path(QM_FAKE_BIN_DIR) / name;
}

std::filesystem::path peers_bin_dir() {
    return peers_dir() / "node_modules" / ".bin";
}

std::filesystem::path source_dir() {
    return QM_SOURCE_DIR;
}

std::filesystem::path peers_dir() {
    return QM_PEERS_DIR;
}

std::filesystem::path screenshot_dir() {
    return QM_SCREENSHOT_DIR;
}

}  // namespace qm::test
