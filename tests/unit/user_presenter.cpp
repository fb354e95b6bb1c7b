/*
 * Tests the texts shown to users in place of raw output: friendly_error maps an error string to
 * one fixed message by finding markers in any case, friendly_result strips code fences and noise
 * lines from an answer and cuts it by code points, and task_title shortens a prompt into a
 * one-line title. Each table holds the input and the full expected text, so any change of wording
 * in the presenter must be made here too.
 */
#include "core/user_presenter.h"

#include <gtest/gtest.h>

#include <string>

namespace qm {
namespace {

struct ErrorCase {
    std::string input;
    std::string expected;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.input;
}

class FriendlyErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(FriendlyErrorTest, MapsToFixedMessage) {
    EXPECT_EQ(friendly_error(GetParam().input), GetParam().expected);
}

// Markers match anywhere in the text and ignore case, so Timed Out and Not A Valid Win32
// Application both match; empty or unmatched text gives GENERIC_FAILURE_MESSAGE.
INSTANTIATE_TEST_SUITE_P(
    Markers, FriendlyErrorTest,
    testing::Values(
        // Order decides: row 1 beats row 4 even though "not found" comes first in the text.
        ErrorCase{"file not found: unexpected argument '--x'",
                  "任务启动方式需要更新，请重新启动QuenmoralAI后再试。"},
        ErrorCase{"%1 is Not A Valid Win32 Application",
                  "Codex 启动失败，请在QuenmoralAI里重新连接 Codex。"},
        ErrorCase{"[WinError 193] bad image", "Codex 启动失败，请在QuenmoralAI里重新连接 Codex。"},
        ErrorCase{"No such file or directory: '/gone/project'",
                  "项目文件夹已经移动或删除，请重新选择项目。"},
        ErrorCase{"Permission denied", "当前账号没有操作权限，请重新登录或联系管理员。"},
        ErrorCase{"request Timed Out", "本次处理等待时间过长，请稍后重试。"},
        ErrorCase{"read timeout", "本次处理等待时间过长，请稍后重试。"},
        ErrorCase{"Connection reset by peer", "当前网络连接不稳定，请稍后重试。"},
        ErrorCase{"something odd happened", std::string(GENERIC_FAILURE_MESSAGE)},
        ErrorCase{"", std::string(GENERIC_FAILURE_MESSAGE)}));

// In failed mode the answer is never cleaned and shown: text without a marker gives the generic
// message, and a marker still picks its fixed message.
TEST(FriendlyResult, FailedModeNeverReturnsTheTechnicalText) {
    EXPECT_EQ(friendly_result("  Traceback: boom  ", true), std::string(GENERIC_FAILURE_MESSAGE));
    EXPECT_EQ(friendly_result("connection refused", true), "当前网络连接不稳定，请稍后重试。");
}

struct ResultCase {
    std::string name;
    std::string input;
    std::string expected;
};

class FriendlyResultTest : public testing::TestWithParam<ResultCase> {};

TEST_P(FriendlyResultTest, Words) {
    EXPECT_EQ(friendly_result(GetParam().input), GetParam().expected);
}

// A closed fence becomes a fixed sentence set off by blank lines, while an unclosed one stays as
// written. Lines starting, after spaces, with Tip:, error: or Usage: in any case are dropped, but
// the same word inside a line stays. Runs of blank lines collapse to one, and text left empty
// gives a completion sentence.
INSTANTIATE_TEST_SUITE_P(
    Cleaning, FriendlyResultTest,
    testing::Values(
        ResultCase{"only_fence", "```python\nprint(1)\n```",
                   "已完成相关代码处理，具体修改已保存在项目文件中。"},
        ResultCase{"fences_in_text", "改好了\n```\na\n```\n然后\n```js\nb\n```\n完",
                   "改好了\n\n已完成相关代码处理，具体修改已保存在项目文件中。\n\n然后\n\n"
                   "已完成相关代码处理，具体修改已保存在项目文件中。\n\n完"},
        ResultCase{"unclosed_fence_stays", "看这里 ``` 没有结束", "看这里 ``` 没有结束"},
        ResultCase{"tip_line", "第一行\n  Tip: run tests\n第三行", "第一行\n\n第三行"},
        ResultCase{"tip_line_after_blank", "第一行\n\n  Tip: run tests\n第三行",
                   "第一行\n\n第三行"},
        ResultCase{"mixed_case_noise", "结果\nERROR: x\nUsage: y\nok", "结果\n\nok"},
        ResultCase{"noise_word_inside_line_stays", "no error: here", "no error: here"},
        ResultCase{"many_line_feeds", "a\n\n\n\n\nb", "a\n\nb"},
        ResultCase{"blank", " \n\t ", "任务已完成，修改内容已经保存在项目中。"},
        ResultCase{"only_noise", "error: a\nusage: b", "任务已完成，修改内容已经保存在项目中。"}),
    [](const testing::TestParamInfo<ResultCase>& info) { return info.param.name; });

// The limit is 1200 code points, not bytes: 1300 three-byte characters are cut to 1200 and a fixed
// tail follows after a blank line.
TEST(FriendlyResult, CutsAtTheLimitInCodePoints) {
    std::string long_text;
    for (int i = 0; i < 1300; ++i)
        long_text += "字";
    std::string expected;
    for (int i = 0; i < 1200; ++i)
        expected += "字";
    expected += "\n\n其余详细内容已保存在项目中。";
    EXPECT_EQ(friendly_result(long_text), expected);

    // White space at the cut is removed before the tail.
    std::string spaced = std::string(1199, 'a') + "  bbbb";
    // The 1200th character is the first space after 1199 letters; trimming it leaves 1199 letters
    // before the tail.
    EXPECT_EQ(friendly_result(spaced), std::string(1199, 'a') + "\n\n其余详细内容已保存在项目中。");

    std::string exact(1200, 'x');
    // Text exactly at the limit comes back whole; the third argument sets the limit, so abcdef
    // with 3 keeps abc.
    EXPECT_EQ(friendly_result(exact), exact);
    EXPECT_EQ(friendly_result("abcdef", false, 3), "abc\n\n其余详细内容已保存在项目中。");
}

struct TitleCase {
    std::string input;
    std::string expected;
};

void PrintTo(const TitleCase& c, std::ostream* os) {
    *os << c.input;
}

class TaskTitleTest : public testing::TestWithParam<TitleCase> {};

TEST_P(TaskTitleTest, Shortens) {
    EXPECT_EQ(task_title(GetParam().input), GetParam().expected);
}

// Up to 42 characters stay; longer input keeps 42 plus three dots. Whitespace runs become one
// space, known instruction phrases are rewritten or removed, and a prompt left empty becomes the
// fixed default title. In the last case the 42nd character is the space, which is trimmed, leaving
// 41 letters.
INSTANTIATE_TEST_SUITE_P(
    Titles, TaskTitleTest,
    testing::Values(TitleCase{std::string(42, 'a'), std::string(42, 'a')},
                    TitleCase{std::string(43, 'a'), std::string(42, 'a') + "..."},
                    TitleCase{"Do not modify any files.", "新任务"}, TitleCase{"   ", "新任务"},
                    TitleCase{"  修复\n\t登录   页面 ", "修复 登录 页面"},
                    TitleCase{"Read README.md Do not modify any files. Reply exactly: OK",
                              "查看 README.md  确认结果： OK"},
                    // The cut counts characters, not bytes, and trims before the dots.
                    TitleCase{std::string(41, 'a') + " 中文", std::string(41, 'a') + "..."}));

}  // namespace
}  // namespace qm

namespace qm {
namespace {

// The six code points before the x's plus 1194 x's fill the 1200 limit, so a huge unclosed fence
// is cut like any other text.
TEST(FriendlyResult, HugeAnswerWithAnUnclosedFenceIsStillCut) {
    std::string huge = "开始 ```" + std::string(12'000'000, 'x');
    std::string worded = friendly_result(huge);
    EXPECT_EQ(worded, "开始 ```" + std::string(1194, 'x') + "\n\n其余详细内容已保存在项目中。");
}

}  // namespace
}  // namespace qm
