/*
 * Loads one of the program's modules, checks the version at the head of the table its entry
 * function returns, and keeps the module loaded until the process ends so its code stays valid.
 */
#include "core/modules.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/autostart.h"
#include "platform/module.h"
#include "platform/system.h"

namespace qm::modules {
namespace {

std::filesystem::path module_path(const std::string& file) {
    const std::filesystem::path dir = platform::current_executable().parent_path();
    std::filesystem::path path = dir / file;
#if defined(QM_INSTALLED_MODULES)
    std::error_code ec;
    // Tried only when the file beside the program is absent; an error while checking counts as
    // absent.
    if (!std::filesystem::exists(path, ec)) {
        path = dir / QM_INSTALLED_MODULES / file;
    }
#endif
    return path;
}

}  // namespace

const TableHead& load(const char* stem, const char* entry, int version, const char* unavailable) {
    const std::string file = std::string(stem) + (platform::is_windows() ? ".dll" : ".so");
    std::unique_ptr<platform::Module> module;
    try {
        module = platform::load_module(module_path(file));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(unavailable) + "：" + e.what());
    }
    using Entry = const TableHead* (*)();
    auto function = reinterpret_cast<Entry>(module->symbol(entry));
    // A missing entry symbol or a null table is reported the same way as a version mismatch.
    const TableHead* table = function != nullptr ? function() : nullptr;
    if (table == nullptr || table->version != version) {
        throw std::runtime_error(std::string(unavailable) + "：" + file + " 与程序版本不一致");
    }
    // Never unloaded: kept reachable here until the process ends.
    static std::mutex mutex;
    // Allocated and never freed, so no static destructor unloads a module at exit; the mutex
    // serialises loads from several threads.
    static auto* kept = new std::vector<std::unique_ptr<platform::Module>>();
    std::lock_guard lock(mutex);
    kept->push_back(std::move(module));
    return *table;
}

}  // namespace qm::modules
