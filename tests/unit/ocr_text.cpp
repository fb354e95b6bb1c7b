// Recognised lines as people write them: no blanks between Chinese characters.

#include <gtest/gtest.h>

#include "platform/ocr.h"

namespace qm::platform {
namespace {

TEST(OcrText, BlanksBetweenChineseCharactersAreTakenOut) {
    struct Case {
        std::string in;
        std::string out;
    };
    for (const Case& c : {
             Case{"修 复 测 试", "修复测试"}, Case{"Quenmoral 修 复  测 试", "Quenmoral 修复测试"},
             Case{"/codex 运 行 tests 现 在", "/codex 运行 tests 现在"},
             Case{"fix the tests", "fix the tests"}, Case{"收 到 ： 好 的 。", "收到：好的。"},
             Case{"QuenmoralAI ： 收 到", "QuenmoralAI ：收到"}, Case{"  前 后  ", "  前后  "},
             Case{"𠀀 𠀁", "𠀀𠀁"},                                     // beyond the basic plane
             Case{"", ""}, Case{"\xff 中 \xfe 文", "\xff 中 \xfe 文"},  // no UTF-8: passes as it is
             Case{"中 \xe4\xb8", "中 \xe4\xb8"},                        // cut short at the end
         }) {
        EXPECT_EQ(tidy_recognized_line(c.in), c.out) << c.in;
    }
}

}  // namespace
}  // namespace qm::platform
