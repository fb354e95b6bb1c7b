#include "platform/file_reader.h"

#include <windows.h>

#include "platform/common/file_source.h"
#include "platform/win32/win32_util.h"

namespace qm::platform {
namespace {

[[noreturn]] void fail_system(DWORD error, const std::filesystem::path& path) {
    common::fail_unreadable(win32::system_message(error), path);
}

class HandleSource final : public common::ByteSource {
  public:
    HandleSource(win32::UniqueHandle file, std::filesystem::path path)
        : file_(std::move(file)), path_(std::move(path)) {}

    std::size_t read(char* data, std::size_t size) override {
        DWORD got = 0;
        if (!::ReadFile(file_.get(), data, static_cast<DWORD>(size), &got, nullptr)) {
            fail_system(::GetLastError(), path_);
        }
        return got;
    }

  private:
    win32::UniqueHandle file_;
    std::filesystem::path path_;
};

struct OpenedFile {
    win32::UniqueHandle handle;
    std::uint64_t size = 0;
};

// Opens for reading only what is a regular file on disk. Others may write, rename or replace
// the file meanwhile (our own atomic saves included). Opening never blocks: a busy pipe fails
// at once, and a device or folder is refused after opening.
std::optional<OpenedFile> open_regular_file(const std::filesystem::path& path, Links links) {
    // Folders open only with backup semantics; they are then refused like devices.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN;
    if (links == Links::refuse) {
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    }
    OpenedFile file;
    file.handle.reset(::CreateFileW(path.c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, flags, nullptr));
    if (!file.handle) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
            error == ERROR_INVALID_NAME || error == ERROR_BAD_NETPATH) {
            return std::nullopt;
        }
        if (error == ERROR_PIPE_BUSY) {
            common::fail_not_regular(path);
        }
        fail_system(error, path);
    }
    if (::GetFileType(file.handle.get()) != FILE_TYPE_DISK) {
        common::fail_not_regular(path);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.handle.get(), &info)) {
        fail_system(::GetLastError(), path);
    }
    // With links refused, the link itself was opened.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        (links == Links::refuse && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)) {
        common::fail_not_regular(path);
    }
    file.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return file;
}

}  // namespace

std::optional<std::string> read_local_file(const std::filesystem::path& path, std::uint64_t limit,
                                           Links links) {
    std::optional<OpenedFile> file = open_regular_file(path, links);
    if (!file) {
        return std::nullopt;
    }
    HandleSource source(std::move(file->handle), path);
    return common::read_bounded(source, file->size, limit, path);
}

std::optional<LineReader> LineReader::open(const std::filesystem::path& path,
                                           std::uint64_t max_line) {
    std::optional<OpenedFile> file = open_regular_file(path, Links::follow);
    if (!file) {
        return std::nullopt;
    }
    auto impl = std::make_unique<Impl>();
    impl->source = std::make_unique<HandleSource>(std::move(file->handle), path);
    impl->path = path;
    impl->max_line = max_line;
    return LineReader(std::move(impl));
}

}  // namespace qm::platform
