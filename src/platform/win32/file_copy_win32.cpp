#include "platform/file_copy.h"

#include <windows.h>

#include <stdexcept>

#include "platform/win32/win32_util.h"

namespace qm::platform {

void copy_file_with_times(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The times are taken before copying, which may count as an access of the source.
    WIN32_FILE_ATTRIBUTE_DATA source{};
    if (!::GetFileAttributesExW(from.c_str(), GetFileExInfoStandard, &source)) {
        throw std::runtime_error(win32::system_message(::GetLastError(), from));
    }
    if (!::CopyFileW(from.c_str(), to.c_str(), FALSE)) {
        throw std::runtime_error(win32::system_message(::GetLastError(), to));
    }
    const win32::UniqueHandle copy(::CreateFileW(
        to.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!copy ||
        !::SetFileTime(copy.get(), nullptr, &source.ftLastAccessTime, &source.ftLastWriteTime)) {
        throw std::runtime_error(win32::system_message(::GetLastError(), to));
    }
}

}  // namespace qm::platform
