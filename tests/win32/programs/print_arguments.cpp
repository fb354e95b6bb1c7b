// Prints what it received, so a test can compare it with what it passed: each argument as the
// Universal C runtime splits the command line (Node and Rust programs split it by the same
// rules), in hexadecimal UTF-8; its folder; the variable QM_PROBE; what standard input holds;
// and one line on standard error. Exits with the code in QM_EXIT_CODE (0 when unset).
#include <windows.h>

#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* text) {
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), length, nullptr, nullptr);
    return out;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void write(DWORD stream, const std::string& text) {
    DWORD written = 0;
    ::WriteFile(::GetStdHandle(stream), text.data(), static_cast<DWORD>(text.size()), &written,
                nullptr);
}

// The arguments as the Universal C runtime splits them.
std::vector<std::string> runtime_arguments() {
    using Configure = int(__cdecl*)(int);
    using Arguments = wchar_t***(__cdecl*)();
    using Count = int*(__cdecl*)();
    const HMODULE ucrt = ::LoadLibraryW(L"ucrtbase.dll");
    const auto configure = reinterpret_cast<Configure>(
        reinterpret_cast<void*>(::GetProcAddress(ucrt, "_configure_wide_argv")));
    const auto arguments =
        reinterpret_cast<Arguments>(reinterpret_cast<void*>(::GetProcAddress(ucrt, "__p___wargv")));
    const auto count =
        reinterpret_cast<Count>(reinterpret_cast<void*>(::GetProcAddress(ucrt, "__p___argc")));
    std::vector<std::string> result;
    if (configure == nullptr || arguments == nullptr || count == nullptr || configure(1) != 0) {
        write(STD_OUTPUT_HANDLE, "no ucrtbase\n");
        ::ExitProcess(90);
    }
    for (int i = 1; i < *count(); ++i) {
        result.push_back(utf8((*arguments())[i]));
    }
    return result;
}

std::string variable(const wchar_t* name) {
    wchar_t value[4096];
    ::SetLastError(0);
    const DWORD length = ::GetEnvironmentVariableW(name, value, 4096);
    if (length == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        return "unset";
    }
    return hex(utf8(value));
}

}  // namespace

int main() {
    const std::vector<std::string> arguments = runtime_arguments();
    std::string report = "argc " + std::to_string(arguments.size()) + "\n";
    for (const std::string& argument : arguments) {
        report += "arg " + hex(argument) + "\n";
    }
    wchar_t folder[MAX_PATH * 4];
    ::GetCurrentDirectoryW(MAX_PATH * 4, folder);
    report += "cwd " + hex(utf8(folder)) + "\n";
    report += "probe " + variable(L"QM_PROBE") + "\n";
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    char byte = 0;
    DWORD got = 0;
    const bool read = ::ReadFile(input, &byte, 1, &got, nullptr) != 0;
    report += std::string("stdin ") + (read && got == 0 ? "empty" : "data") + "\n";
    write(STD_OUTPUT_HANDLE, report);
    write(STD_ERROR_HANDLE, "on standard error\n");
    const std::string code = variable(L"QM_EXIT_CODE");
    wchar_t text[32] = {};
    ::GetEnvironmentVariableW(L"QM_EXIT_CODE", text, 32);
    return code == "unset" ? 0 : _wtoi(text);
}
