#include "platform/win32/command_line.h"

#include <windows.h>

#include <stdexcept>

#include "platform/win32/win32_util.h"

namespace qm::platform::win32 {
namespace {

std::wstring argument_text(const std::string& argument) {
    if (argument.find('\0') != std::string::npos) {
        throw std::invalid_argument("an argument cannot hold a NUL character");
    }
    return widen(argument);
}

// cmd.exe passes these through unquoted; every other ASCII sign (and every control character)
// means something to it or to the script, so the argument is quoted.
bool plain_for_batch(wchar_t c) {
    if (c >= 0x80) {
        return c >= 0xa0;  // past the C1 control characters
    }
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') ||
           std::wstring_view(L"#$*+-./:?@\\_").find(c) != std::wstring_view::npos;
}

void append_batch_argument(std::wstring& line, std::wstring_view argument) {
    if (argument.find_first_of(L"\r\n") != std::wstring_view::npos) {
        throw std::invalid_argument("an argument of a batch script cannot hold a line break");
    }
    bool quote = argument.empty() || argument.back() == L'\\';
    for (wchar_t c : argument) {
        quote = quote || !plain_for_batch(c);
    }
    if (quote) {
        line += L'"';
    }
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            line += c;
            continue;
        }
        if (c == L'"') {
            // The runtime reads 2n backslashes and a doubled quote as n backslashes and one
            // quote; cmd.exe sees two quotes, so its idea of what is quoted stays in step.
            line.append(backslashes, L'\\');
            line += L'"';
        } else if (c == L'%') {
            // "%%cd:~,%" is an empty cut of the current folder's name before the %, so no
            // %NAME% in the argument is ever a variable to cmd.exe.
            line += L"%%cd:~,";
        }
        backslashes = 0;
        line += c;
    }
    if (quote) {
        line.append(backslashes, L'\\');
        line += L'"';
    }
}

std::wstring system_cmd() {
    wchar_t folder[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        throw std::runtime_error(system_message(::GetLastError()));
    }
    return std::wstring(folder, length) + L"\\cmd.exe";
}

}  // namespace

bool is_batch_script(const std::filesystem::path& program) {
    const std::wstring extension = program.extension().native();
    return equal_ignoring_case(extension, L".cmd") || equal_ignoring_case(extension, L".bat");
}

void append_runtime_argument(std::wstring& line, std::wstring_view argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
        line += argument;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            // Backslashes before a quote are doubled, and the quote itself escaped.
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    // Before the closing quote, backslashes are doubled so they do not escape it.
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

CommandLine build_command_line(const std::filesystem::path& program,
                               const std::vector<std::string>& arguments) {
    const std::wstring& path = program.native();
    if (path.find(L'\0') != std::wstring::npos) {
        throw std::invalid_argument("a program path cannot hold a NUL character");
    }
    CommandLine command;
    if (!is_batch_script(program)) {
        command.application = path;
        // The program's own name is read up to the next quote, without escapes.
        command.line = L"\"" + path + L"\"";
        for (const std::string& argument : arguments) {
            command.line += L' ';
            append_runtime_argument(command.line, argument_text(argument));
        }
        return command;
    }
    if (path.find(L'"') != std::wstring::npos || path.ends_with(L'\\')) {
        throw std::invalid_argument(
            "a batch script path cannot hold a quote or end in a backslash");
    }
    command.application = system_cmd();
    // /c with a line that starts and ends with a quote: cmd.exe drops those two and runs the
    // rest as written.
    command.line = L"cmd.exe /e:ON /v:OFF /d /c \"\"" + path + L"\"";
    for (const std::string& argument : arguments) {
        command.line += L' ';
        append_batch_argument(command.line, argument_text(argument));
    }
    command.line += L'"';
    return command;
}

}  // namespace qm::platform::win32
