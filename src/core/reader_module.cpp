#include "core/reader_module.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/module.h"

namespace qm::readers {
namespace {

constexpr const char* kUnavailable = "文档读取组件没有安装完整";

#if defined(_WIN32)
constexpr const char* kModuleFile = "quenmoral-readers.dll";
#else
constexpr const char* kModuleFile = "quenmoral-readers.so";
#endif

struct Loaded {
    std::unique_ptr<platform::Module> module;
    const ModuleApi* api = nullptr;
};

// Beside the program (a build, or Windows), else in an installed program's library folder.
std::filesystem::path module_path() {
    const std::filesystem::path dir = platform::executable_dir();
    std::filesystem::path path = dir / kModuleFile;
#if defined(QM_INSTALLED_MODULES)
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        path = dir / QM_INSTALLED_MODULES / kModuleFile;
    }
#endif
    return path;
}

Loaded load() {
    Loaded loaded;
    try {
        loaded.module = platform::load_module(module_path());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(kUnavailable) + "：" + e.what());
    }
    auto entry = reinterpret_cast<EntryFunction>(loaded.module->symbol(kEntryName));
    loaded.api = entry != nullptr ? entry() : nullptr;
    if (loaded.api == nullptr || loaded.api->version != kModuleVersion) {
        throw std::runtime_error(std::string(kUnavailable) + "：" + kModuleFile +
                                 " 与程序版本不一致");
    }
    return loaded;
}

// Engines are made by the module on first use, so creating one (every chat channel does at
// start) loads nothing.
class LazyOcrEngine final : public platform::OcrEngine {
  public:
    std::vector<platform::OcrLine> recognize(const platform::RgbImage& image) override {
        if (!engine_) {
            engine_ = module().make_ocr_engine();
        }
        return engine_->recognize(image);
    }

  private:
    std::unique_ptr<platform::OcrEngine> engine_;
};

}  // namespace

const ModuleApi& module() {
    // Kept loaded until the process ends: engines it made may live as long. A failed load
    // throws out of the initialiser, so a later call tries again.
    static const Loaded* loaded = new Loaded(load());
    return *loaded->api;
}

std::unique_ptr<platform::OcrEngine> make_ocr_engine() {
    return std::make_unique<LazyOcrEngine>();
}

}  // namespace qm::readers
