#pragma once

// The document, image and OCR readers live in a module of their own (PDF, Word and Excel,
// Tesseract and the libraries behind them), loaded from beside the program the first time a path
// needs one of them. Until then none of those libraries is in the process.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/modules.h"
#include "platform/ocr.h"

namespace qm::document {
class TextLimiter;
}

namespace qm::readers {

// What the module exports under kEntryName: a function returning this table.
struct ModuleApi {
    modules::TableHead head;
    long long (*read_pdf)(std::string_view bytes, document::TextLimiter& out);
    void (*read_image)(std::string_view bytes, document::TextLimiter& out);
    long long (*read_word)(const std::filesystem::path& path, document::TextLimiter& out);
    long long (*read_excel)(const std::filesystem::path& path, document::TextLimiter& out,
                            std::size_t text_limit);
    std::unique_ptr<platform::OcrEngine> (*make_ocr_engine)();
};

// Bumped whenever ModuleApi or a type it passes changes: a module of another build is refused.
inline constexpr int kModuleVersion = 2;
inline constexpr const char* kEntryName = "qm_readers_module_api";

// Loads the module on the first call (any thread) and returns its table. Throws
// std::runtime_error with a message for the user when it is missing or from another build;
// a later call tries again.
const ModuleApi& module();

// The OCR engine of the module; the module is loaded on the engine's first use.
std::unique_ptr<platform::OcrEngine> make_ocr_engine();

}  // namespace qm::readers
