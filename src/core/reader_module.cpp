#include "core/reader_module.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace qm::readers {
namespace {

constexpr const char* kUnavailable = "文档读取组件没有安装完整";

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
    // A failed load throws out of the initialiser, so a later call tries again.
    static const ModuleApi& api = reinterpret_cast<const ModuleApi&>(
        modules::load("quenmoral-readers", kEntryName, kModuleVersion, kUnavailable));
    return api;
}

std::unique_ptr<platform::OcrEngine> make_ocr_engine() {
    return std::make_unique<LazyOcrEngine>();
}

}  // namespace qm::readers
