// The system's OCR engine (Tesseract, simplified Chinese and English).

#include <gtest/gtest.h>

#include "core/reader_module.h"
#include "platform/ocr.h"
#include "support/test_env.h"

namespace qm::platform {
namespace {

RgbImage blank(int width, int height) {
    return {width, height,
            std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3, 255)};
}

TEST(OcrEngine, LanguageDataIsLoadedOnFirstUseAndItsAbsenceIsReportedThen) {
    test::TempDir empty("qm-no-tessdata");
    test::ScopedEnv data("TESSDATA_PREFIX", empty.path().string());
    // Making the engine reads nothing, so a missing data folder goes unnoticed until an image
    // comes.
    const auto engine = readers::make_ocr_engine();
    EXPECT_TRUE(engine->recognize(RgbImage{}).empty());
    try {
        engine->recognize(blank(64, 32));
        ADD_FAILURE() << "recognised without language data";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(),
                     "无法加载文字识别引擎：缺少简体中文和英文识别数据（chi_sim、eng）");
    }
}

TEST(OcrEngine, ABlankPaneHasNoLines) {
    const auto engine = readers::make_ocr_engine();
    EXPECT_TRUE(engine->recognize(blank(704, 422)).empty());
    // Loaded once, used again.
    EXPECT_TRUE(engine->recognize(blank(100, 50)).empty());
}

}  // namespace
}  // namespace qm::platform
