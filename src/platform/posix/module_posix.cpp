/*
 * Loads a shared library by path and wraps the dlopen handle in a Module that looks up symbols
 * with dlsym and calls dlclose when destroyed. Copying is deleted, so one object owns each handle.
 */
#include <dlfcn.h>

#include <stdexcept>

#include "platform/module.h"
#include "platform/utf8_path.h"

namespace qm::platform {
namespace {

class PosixModule final : public Module {
  public:
    explicit PosixModule(void* handle) : handle_(handle) {}
    ~PosixModule() override { dlclose(handle_); }
    PosixModule(const PosixModule&) = delete;
    PosixModule& operator=(const PosixModule&) = delete;

    void* symbol(const char* name) const override { return dlsym(handle_, name); }

  private:
    void* handle_;
};

}  // namespace

std::unique_ptr<Module> load_module(const std::filesystem::path& file) {
    // Local binding: a module's symbols never stand in for the program's own.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* reason = dlerror();
        // dlerror gives the loader's own reason; when it has none, the message names the path
        // instead.
        throw std::runtime_error(reason != nullptr ? reason : "cannot load " + path_to_utf8(file));
    }
    return std::make_unique<PosixModule>(handle);
}

}  // namespace qm::platform
