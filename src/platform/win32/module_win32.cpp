#include "platform/module.h"

#include <windows.h>

#include <stdexcept>

#include "platform/win32/win32_util.h"

namespace qm::platform {
namespace {

class Win32Module final : public Module {
  public:
    explicit Win32Module(HMODULE handle) : handle_(handle) {}
    ~Win32Module() override { ::FreeLibrary(handle_); }
    Win32Module(const Win32Module&) = delete;
    Win32Module& operator=(const Win32Module&) = delete;

    void* symbol(const char* name) const override {
        return reinterpret_cast<void*>(::GetProcAddress(handle_, name));
    }

  private:
    HMODULE handle_;
};

}  // namespace

std::unique_ptr<Module> load_module(const std::filesystem::path& file) {
    // Never the working folder or PATH: a full path loads that file with its dependencies
    // from its own folder and the system's; a bare name is looked up beside the program and
    // in the system folder.
    const DWORD search = file.is_absolute()
                             ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
                             : LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    const std::wstring name = file.wstring();
    HMODULE handle = ::LoadLibraryExW(name.c_str(), nullptr, search);
    if (handle == nullptr) {
        throw std::runtime_error(win32::system_message(::GetLastError(), file));
    }
    return std::make_unique<Win32Module>(handle);
}

}  // namespace qm::platform
