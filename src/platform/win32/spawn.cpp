#include "platform/win32/spawn.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "platform/win32/command_line.h"

namespace qm::platform::win32 {
namespace {

// The block CreateProcessW takes: "name=value" strings, sorted by name ignoring case as the
// system expects, ended by an empty string.
std::wstring environment_block(const Environment& environment) {
    std::vector<std::pair<std::wstring, std::wstring>> entries;
    for (const auto& [name, value] : environment) {
        if (name.empty() || name.find_first_of(std::string("=\0", 2), 1) != std::string::npos ||
            value.find('\0') != std::string::npos) {
            throw std::invalid_argument("invalid environment variable: '" + name + "'");
        }
        entries.emplace_back(widen(name), widen(value));
    }
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return ::CompareStringOrdinal(a.first.data(), static_cast<int>(a.first.size()),
                                      b.first.data(), static_cast<int>(b.first.size()),
                                      TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& [name, value] : entries) {
        block += name;
        block += L'=';
        block += value;
        block += L'\0';
    }
    block += L'\0';
    if (entries.empty()) {
        block += L'\0';
    }
    return block;
}

class AttributeList {
  public:
    explicit AttributeList(std::vector<HANDLE>& handles) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            throw std::runtime_error(system_message(::GetLastError()));
        }
        if (!::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                         handles.data(), handles.size() * sizeof(HANDLE), nullptr,
                                         nullptr)) {
            const DWORD error = ::GetLastError();
            ::DeleteProcThreadAttributeList(list_);
            throw std::runtime_error(system_message(error));
        }
    }
    ~AttributeList() { ::DeleteProcThreadAttributeList(list_); }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;

    LPPROC_THREAD_ATTRIBUTE_LIST get() { return list_; }

  private:
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

UniqueHandle open_null_device() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle null(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                    0, nullptr));
    if (!null) {
        throw std::runtime_error(system_message(::GetLastError(), "NUL"));
    }
    return null;
}

void require_folder(const std::filesystem::path& folder) {
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        throw std::runtime_error(system_message(::GetLastError(), folder));
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        throw std::runtime_error(system_message(ERROR_DIRECTORY, folder));
    }
}

Started spawn(const LaunchSpec& spec, const std::filesystem::path& folder, DWORD flags,
              std::initializer_list<HANDLE> inherited) {
    // Absolute first: the program starts in another folder, where a relative path would name
    // something else.
    std::error_code ec;
    std::filesystem::path program = std::filesystem::absolute(spec.executable, ec);
    if (ec) {
        program = spec.executable;
    }
    CommandLine command = build_command_line(program, spec.arguments);
    const std::wstring environment = environment_block(spec.environment);
    require_folder(folder);

    std::vector<HANDLE> handles;
    for (HANDLE handle : inherited) {
        if (std::find(handles.begin(), handles.end(), handle) == handles.end()) {
            handles.push_back(handle);
        }
    }
    AttributeList attributes(handles);
    const auto begin = inherited.begin();
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = begin[0];
    startup.StartupInfo.hStdOutput = begin[1];
    startup.StartupInfo.hStdError = begin[2];
    startup.lpAttributeList = attributes.get();

    PROCESS_INFORMATION info{};
    const std::wstring folder_text = folder.native();
    const auto create = [&](DWORD creation) {
        return ::CreateProcessW(
            command.application.c_str(), command.line.data(), nullptr, nullptr, TRUE,
            creation | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
            const_cast<wchar_t*>(environment.c_str()), folder_text.c_str(), &startup.StartupInfo,
            &info);
    };
    bool created = create(flags);
    // A job that allows no breakaway keeps the program in it; it still starts.
    if (!created && (flags & CREATE_BREAKAWAY_FROM_JOB) != 0 &&
        ::GetLastError() == ERROR_ACCESS_DENIED) {
        created = create(flags & ~static_cast<DWORD>(CREATE_BREAKAWAY_FROM_JOB));
    }
    if (!created) {
        throw std::runtime_error(system_message(::GetLastError(), spec.executable));
    }
    Started started;
    started.process.reset(info.hProcess);
    started.thread.reset(info.hThread);
    started.pid = info.dwProcessId;
    return started;
}

}  // namespace qm::platform::win32
