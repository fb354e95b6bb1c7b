#include "platform/module.h"

namespace qm::platform {

std::unique_ptr<Module> load_library(const std::filesystem::path& file,
                                     std::string_view component) {
    try {
        return load_module(file);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(component) + " 无法加载：" + e.what());
    }
}

}  // namespace qm::platform
