#pragma once

// Code loaded when it is first needed: the libraries that only some paths use (documents, OCR,
// HTTP) stay out of the process until then, so the program starts and idles small.

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qm::platform {

class Module {
  public:
    virtual ~Module() = default;

    // The address of an exported symbol, or null when the module has none of that name.
    virtual void* symbol(const char* name) const = 0;
};

// Loads a module and keeps it loaded for as long as the object lives. `file` is either a full
// path or a bare system library name ("libcurl.so.4"), which is looked up where the system
// looks for the program's own libraries (never in the working folder). Throws
// std::runtime_error with the system's reason when it cannot be loaded.
std::unique_ptr<Module> load_module(const std::filesystem::path& file);

// A system library bound call by call into a table of its own: load_module with the failure
// told as "{component} 无法加载：{reason}" ...
std::unique_ptr<Module> load_library(const std::filesystem::path& file, std::string_view component);

// ... and each slot filled by its exported name, a missing one told as "{component} 缺少 {name}".
template <class Function>
void bind_symbol(const Module& module, Function*& slot, const char* name,
                 std::string_view component) {
    void* address = module.symbol(name);
    if (address == nullptr) {
        throw std::runtime_error(std::string(component) + " 缺少 " + name);
    }
    slot = reinterpret_cast<Function*>(address);
}

// A table of a system library's calls (`Api`, one slot per call) and the modules that hold
// them. Made once on first use and kept until the process ends: threads may still be inside the
// library at exit, and some libraries (OpenSSL, GObject) cannot be unloaded.
template <class Api>
struct BoundLibrary {
    std::vector<std::unique_ptr<Module>> modules;
    Api api{};

    // One more module of the table, with load_library's messages.
    const Module& load(const std::filesystem::path& file, std::string_view component) {
        return *modules.emplace_back(load_library(file, component));
    }
};

}  // namespace qm::platform

// Marks the one function a module exports: its entry.
#if defined(_WIN32)
#define QM_MODULE_EXPORT extern "C" __declspec(dllexport)
#else
#define QM_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#endif
