#include "platform/files.h"

#include <windows.h>

#include <winioctl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/common/temporary_names.h"
#include "platform/utf8_path.h"
#include "platform/win32/win32_util.h"

namespace qm::platform {
namespace {

// Enough for any real chain of links; a loop stops here.
constexpr int MAX_LINK_HOPS = 40;

[[noreturn]] void fail(DWORD error, const std::filesystem::path& subject) {
    throw std::runtime_error(win32::system_message(error, subject));
}

// The reparse data of a symbolic link (the system declares it only for drivers).
struct LinkData {
    ULONG tag;
    USHORT data_length;
    USHORT reserved;
    USHORT substitute_offset;
    USHORT substitute_length;
    USHORT print_offset;
    USHORT print_length;
    ULONG flags;
    WCHAR names[1];
};
constexpr ULONG LINK_IS_RELATIVE = 1;

// Where the symbolic link at `path` leads, as written in it; nullopt for anything that is not a
// symbolic link (a plain file, a missing one, a junction or another kind of reparse point).
std::optional<std::filesystem::path> link_target(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        return std::nullopt;
    }
    const win32::UniqueHandle link(::CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
        nullptr));
    if (!link) {
        fail(::GetLastError(), path);
    }
    std::vector<std::uint64_t> buffer(MAXIMUM_REPARSE_DATA_BUFFER_SIZE / sizeof(std::uint64_t));
    DWORD size = 0;
    if (!::DeviceIoControl(link.get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buffer.data(),
                           static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &size,
                           nullptr)) {
        fail(::GetLastError(), path);
    }
    const auto* data = reinterpret_cast<const LinkData*>(buffer.data());
    if (data->tag != IO_REPARSE_TAG_SYMLINK) {
        return std::nullopt;
    }
    std::wstring_view name(data->names + data->print_offset / sizeof(wchar_t),
                           data->print_length / sizeof(wchar_t));
    if (name.empty()) {
        name = std::wstring_view(data->names + data->substitute_offset / sizeof(wchar_t),
                                 data->substitute_length / sizeof(wchar_t));
        if (name.starts_with(L"\\??\\")) {
            name.remove_prefix(4);
        }
    }
    const std::filesystem::path target{std::wstring(name)};
    return (data->flags & LINK_IS_RELATIVE) != 0 ? path.parent_path() / target : target;
}

// Renames the open temporary over `target` with POSIX semantics (Windows 10 1709 and later, on
// NTFS): a reader that holds the old file open, letting others delete it, keeps reading the old
// one instead of making the replace fail. False where that is not offered or not allowed.
bool posix_rename(HANDLE temporary, const std::filesystem::path& target) {
    struct RenameInformation {
        DWORD flags;
        HANDLE root;
        DWORD name_length;
        WCHAR name[1];
    };
    constexpr DWORD REPLACE_IF_EXISTS = 0x1;
    constexpr DWORD POSIX_SEMANTICS = 0x2;
    constexpr auto RENAME_INFO_EX = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    const std::wstring& name = target.native();
    const std::size_t size = offsetof(RenameInformation, name) + name.size() * sizeof(wchar_t);
    std::vector<std::uint64_t> buffer(size / sizeof(std::uint64_t) + 1);
    auto* information = reinterpret_cast<RenameInformation*>(buffer.data());
    information->flags = REPLACE_IF_EXISTS | POSIX_SEMANTICS;
    information->root = nullptr;
    information->name_length = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(information->name, name.data(), information->name_length);
    return ::SetFileInformationByHandle(temporary, RENAME_INFO_EX, information,
                                        static_cast<DWORD>(size));
}

struct TemporaryFile {
    win32::UniqueHandle handle;
    std::filesystem::path path;
};

// A new, empty temporary file beside `target`, open for writing while it exists: a later writer
// can then tell one whose writer died (no handle left) from one still being written.
TemporaryFile create_temporary(const std::filesystem::path& target) {
    for (int attempt = 0;; ++attempt) {
        TemporaryFile temporary;
        temporary.path = common::temporary_path(target);
        // Others may read it and rename it (our own rename goes through the path), never
        // open it exclusively, which is the test for a dead writer's file.
        temporary.handle.reset(::CreateFileW(temporary.path.c_str(), GENERIC_WRITE | DELETE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (temporary.handle) {
            return temporary;
        }
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_EXISTS || attempt >= 16) {
            fail(error, temporary.path);
        }
    }
}

// Removes the temporaries of `target` whose writers are gone: only those open exclusively, and
// they go when that handle closes.
void remove_stale_temporaries(const std::filesystem::path& target) {
    common::for_each_temporary_of(target, [](const std::filesystem::path& candidate) {
        const win32::UniqueHandle stale(
            ::CreateFileW(candidate.c_str(), DELETE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    });
}

}  // namespace

std::filesystem::path write_target(const std::filesystem::path& path) {
    std::filesystem::path current = path;
    for (int hops = 0;; ++hops) {
        std::optional<std::filesystem::path> next = link_target(current);
        if (!next) {
            return current;
        }
        if (hops >= MAX_LINK_HOPS) {
            fail(ERROR_CANT_RESOLVE_FILENAME, path);
        }
        current = std::move(*next);
    }
}

void write_file_atomically(const std::filesystem::path& path, std::string_view content) {
    const std::filesystem::path target = write_target(path);
    const std::filesystem::path folder = target.parent_path();
    if (target == path) {
        if (!folder.empty()) {
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);
            if (ec) {
                fail(static_cast<DWORD>(ec.value()), folder);
            }
        }
    } else if (!folder.empty() && ::GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) {
        // A link's target is created only where its folder exists; making folders there
        // would be guessing at someone else's layout.
        fail(::GetLastError(), target);
    }
    const DWORD existing = ::GetFileAttributesW(target.c_str());
    if (existing != INVALID_FILE_ATTRIBUTES &&
        (existing & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        throw std::runtime_error("not a regular file: '" + path_to_utf8(target) + "'");
    }

    remove_stale_temporaries(target);
    TemporaryFile temporary = create_temporary(target);
    const auto give_up = [&](DWORD error, const std::filesystem::path& subject) {
        // Gone once our handle closes.
        ::DeleteFileW(temporary.path.c_str());
        fail(error, subject);
    };
    const char* next = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1 << 30));
        if (!::WriteFile(temporary.handle.get(), next, chunk, &written, nullptr)) {
            give_up(::GetLastError(), temporary.path);
        }
        next += written;
        left -= written;
    }
    if (!::FlushFileBuffers(temporary.handle.get())) {
        give_up(::GetLastError(), temporary.path);
    }
    // Renamed while still open, so no other writer takes it for a dead one's. A reader that
    // holds the target without letting others delete it makes the replace fail; ours let.
    const std::filesystem::path absolute_target = std::filesystem::absolute(target);
    if (!posix_rename(temporary.handle.get(), absolute_target) &&
        !::MoveFileExW(temporary.path.c_str(), absolute_target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        give_up(::GetLastError(), target);
    }
}

}  // namespace qm::platform
