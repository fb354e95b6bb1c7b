// The document reader's text rules: cleaning and bounding, decoding order, Excel value forms.

#include <gtest/gtest.h>

#include <string>

#include "core/document_reader.h"
#include "core/document_reader/office.h"
#include "core/document_reader/readers.h"
#include "core/document_reader/text_limiter.h"
#include "core/text.h"

namespace qm::document {
namespace {

// This note is appended after a cut. Its two line breaks and fifteen characters make 17 code
// points.
const std::string kNote = "\n\n（后面的内容较长，已暂时省略）";

struct LimitCase {
    const char* name;
    std::string input;
    std::string expected;
};

class LimitTextTest : public testing::TestWithParam<LimitCase> {};

// Each case runs with a limit of 10 code points through both limit_text and a TextLimiter that
// gets one code point per append. No rule may depend on a CR LF pair, a run of trailing blanks or
// the cut point arriving within one append.
TEST_P(LimitTextTest, CleansLikeTheWholeText) {
    const LimitCase& c = GetParam();
    EXPECT_EQ(limit_text(c.input, 10), c.expected);
    // Fed one code point at a time, the streaming limiter gives the same text.
    TextLimiter pieces(10);
    for (char32_t cp : text::to_u32(c.input)) {
        pieces.append(text::to_utf8(std::u32string(1, cp)));
    }
    EXPECT_EQ(pieces.result(), c.expected);
}

// With a limit of 10, the whole text's leading blanks and blank lines are dropped, but a later
// line keeps its indent. Blank lines count toward the limit, so "a", nine breaks and "b" make 11
// code points and are cut. A cut also drops the blanks just before it, as in "012345678 X". Line
// ends lose spaces, tabs, U+3000 and U+00A0, and Chinese text counts per code point, not per UTF-8
// byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, LimitTextTest,
    testing::Values(
        LimitCase{"line_ends", "a\r\nb\rc\nd", "a\nb\nc\nd"},
        LimitCase{"other_boundaries", std::string("a\vb\fc\x1c") + "d\u0085e", "a\nb\nc\nd\ne"},
        LimitCase{"separators", std::string("a\x1d\x1e") + "b\u2028c\u2029d", "a\n\nb\nc\nd"},
        LimitCase{"trailing_blanks", "a \t\u3000\nb\u00a0", "a\nb"},
        LimitCase{"nul_vanishes", std::string("a\0b", 3), "ab"},
        LimitCase{"blank_lines_stay", "\n\n  a\n\n\nb  \n\n", "a\n\n\nb"},
        LimitCase{"leading_blanks_of_line_stay", "a\n  b", "a\n  b"},
        LimitCase{"exactly_limit", "0123456789", "0123456789"},
        LimitCase{"one_more", "0123456789X", "0123456789" + kNote},
        LimitCase{"cut_then_trailing_blank_removed", "012345678 X", "012345678" + kNote},
        LimitCase{"chinese_counts_code_points", "一二三四五六七八九十百",
                  "一二三四五六七八九十" + kNote},
        LimitCase{"leading_whitespace_not_counted", "\n\n   0123456789", "0123456789"},
        LimitCase{"blank_lines_count", "a\n\n\n\n\n\n\n\n\n\nb", "a" + kNote},
        LimitCase{"only_blanks", " \n\t\r\n", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TextLimiter, FullOnceMoreTextCannotChangeTheResult) {
    TextLimiter limiter(5);
    limiter.append("abcde");
    EXPECT_FALSE(limiter.full());
    limiter.append("      ");  // blanks alone decide nothing yet
    EXPECT_FALSE(limiter.full());
    // The sixth kept code point passes the limit of 5, so the limiter is full and its result now
    // ends in the note.
    limiter.append("f");
    EXPECT_TRUE(limiter.full());
    limiter.append("more text is ignored");
    EXPECT_EQ(limiter.result(), "abcde" + kNote);
}

TEST(TextLimiter, HugeBlankRunsAreHeldCapped) {
    // A million blanks then text: the held blanks never exceed the limit, the result is the
    // same as for the whole text.
    const std::string text = "a" + std::string(1000000, ' ') + "b";
    // A million blanks between two letters pass the limit, so the cut falls after "a" and the held
    // blanks are dropped. Five breaks, seven code points in all, stay within the limit and are
    // kept.
    EXPECT_EQ(limit_text(text, 10), "a" + kNote);
    const std::string breaks = "a" + std::string(1000000, '\n') + "b";
    EXPECT_EQ(limit_text(breaks, 10), "a" + kNote);
    EXPECT_EQ(limit_text("a" + std::string(5, '\n') + "b", 10), "a\n\n\n\n\nb");
}

TEST(TextLimiter, RealLimitBoundary) {
    const std::string exact(MAX_TEXT_LENGTH, 'x');
    EXPECT_EQ(limit_text(exact, MAX_TEXT_LENGTH), exact);
    const std::string result = limit_text(exact + "y", MAX_TEXT_LENGTH);
    EXPECT_EQ(result, exact + kNote);
    // The note adds 17 code points, so this count fixes MAX_TEXT_LENGTH at 120000.
    EXPECT_EQ(text::code_point_count(result), 120017u);
}

struct DecodeCase {
    const char* name;
    std::string bytes;
    std::string expected;
};

class DecodeTextTest : public testing::TestWithParam<DecodeCase> {};

// Decodings are tried in order, and the first that reads the bytes without error wins, so each
// case's bytes must fail every earlier decoding. The last case shows the final fallback replaces
// bad bytes rather than rejecting the text.
TEST_P(DecodeTextTest, FirstDecodingThatSucceeds) {
    EXPECT_EQ(decode_text(GetParam().bytes), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Order, DecodeTextTest,
    testing::Values(DecodeCase{"utf8", "中文 text", "中文 text"},
                    DecodeCase{"utf8_bom_dropped", "\xEF\xBB\xBF中文", "中文"},
                    // "中文" saved by an older editor (GBK, a subset of GB18030)
                    DecodeCase{"gb18030", "\xD6\xD0\xCE\xC4", "中文"},
                    // four-byte GB18030 sequence of U+20000
                    DecodeCase{"gb18030_four_bytes", "\x95\x32\x82\x36", "\U00020000"},
                    // 0xFF is no GB18030 lead byte: UTF-16 with its mark, either order
                    DecodeCase{"utf16_le_bom", std::string("\xFF\xFE\x2D\x4E\x87\x65", 6), "中文"},
                    DecodeCase{"utf16_be_bom", std::string("\xFE\xFF\x4E\x2D\x65\x87", 6), "中文"},
                    DecodeCase{"utf16_le_without_mark", std::string("A\0\xFF\0", 4), "A\u00FF"},
                    // odd length: nothing decodes strictly, invalid bytes become U+FFFD
                    DecodeCase{"last_resort", std::string("a\xFF\xFF", 3), "a\uFFFD\uFFFD"}),
    [](const auto& info) { return std::string(info.param.name); });

struct NumberCase {
    const char* value;
    DateKind kind;
    bool epoch_1904;
    const char* expected;
};

class NumberTextTest : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberTextTest, Form) {
    const NumberCase& c = GetParam();
    // Plain numbers lose a zero fraction and the sign of zero, and they switch to exponent form
    // for tiny or huge values. Text that is no number passes unchanged. Serials 59 and 61 are one
    // day apart, so 60 has no date, and negative or very large serials stay numbers.
    EXPECT_EQ(number_text(c.value, c.kind, c.epoch_1904), c.expected);
}

// As a date-time, 0.37855324074 of a day is 32707 seconds, which is 9:05:07. The date kind drops
// the fraction of 45352.99. 0.99999999 of a day is 86399.999 seconds and rounds to a full day,
// giving serial 1. As a duration, 1.5 days is 36 hours.
INSTANTIATE_TEST_SUITE_P(
    Values, NumberTextTest,
    testing::Values(NumberCase{"3", DateKind::none, false, "3"},
                    NumberCase{"3.0", DateKind::none, false, "3"},
                    NumberCase{"-0", DateKind::none, false, "0"},
                    NumberCase{"2.5", DateKind::none, false, "2.5"},
                    NumberCase{"0.1", DateKind::none, false, "0.1"},
                    NumberCase{"1.5E-05", DateKind::none, false, "1.5e-05"},
                    NumberCase{"12345678901234", DateKind::none, false, "12345678901234"},
                    NumberCase{"1e20", DateKind::none, false, "1e+20"},
                    NumberCase{"not a number", DateKind::none, false, "not a number"},
                    NumberCase{"1", DateKind::date, false, "1900-01-01"},
                    NumberCase{"59", DateKind::date, false, "1900-02-28"},
                    NumberCase{"61", DateKind::date, false, "1900-03-01"},
                    NumberCase{"45352", DateKind::date, false, "2024-03-01"},
                    NumberCase{"45352.99", DateKind::date, false, "2024-03-01"},
                    NumberCase{"0", DateKind::date, true, "1904-01-01"},
                    NumberCase{"45352.37855324074", DateKind::date_time, false,
                               "2024-03-01T09:05:07"},
                    NumberCase{"0.99999999", DateKind::date_time, false, "1900-01-01T00:00:00"},
                    NumberCase{"0.3785532407407408", DateKind::time, false, "09:05:07"},
                    NumberCase{"1.5", DateKind::duration, false, "36:00:00"},
                    NumberCase{"-5", DateKind::date, false, "-5"},
                    NumberCase{"3000000", DateKind::date, false, "3000000"}));

struct FormatCase {
    int id;
    const char* code;
    DateKind expected;
};

class DateFormatTest : public testing::TestWithParam<FormatCase> {};

TEST_P(DateFormatTest, Kind) {
    EXPECT_EQ(date_kind_of_format(GetParam().id, GetParam().code), GetParam().expected);
}

// A built-in id decides the kind by itself, while id 164 is judged by its code. Quoted text, an
// escaped d, colour brackets, an exponent E and General name no date part. mm beside ss means
// minutes, and [h] makes a duration.
INSTANTIATE_TEST_SUITE_P(
    Formats, DateFormatTest,
    testing::Values(
        FormatCase{0, "", DateKind::none}, FormatCase{2, "", DateKind::none},
        FormatCase{14, "", DateKind::date}, FormatCase{22, "", DateKind::date_time},
        FormatCase{21, "", DateKind::time}, FormatCase{31, "", DateKind::date},
        FormatCase{32, "", DateKind::time}, FormatCase{46, "", DateKind::duration},
        FormatCase{164, "yyyy-mm-dd", DateKind::date},
        FormatCase{164, "yyyy\"年\"m\"月\"d\"日\"", DateKind::date},
        FormatCase{164, "h:mm", DateKind::time}, FormatCase{164, "mm:ss", DateKind::time},
        FormatCase{164, "[h]:mm:ss", DateKind::duration},
        FormatCase{164, "m/d/yy h:mm AM/PM", DateKind::date_time},
        FormatCase{164, "0.00E+00", DateKind::none}, FormatCase{164, "\"days\" 0", DateKind::none},
        FormatCase{164, "[Red]#,##0;[Blue]-#,##0", DateKind::none},
        FormatCase{164, "General", DateKind::none}, FormatCase{164, "0\\d", DateKind::none}));

// Targets resolve against the source part's folder, and a leading slash resolves against the
// package root. Each . and .. is collapsed, and an empty source acts as the root.
TEST(ResolvePart, RelativeAbsoluteAndUpward) {
    EXPECT_EQ(resolve_part("xl/workbook.xml", "worksheets/sheet1.xml"), "xl/worksheets/sheet1.xml");
    EXPECT_EQ(resolve_part("xl/workbook.xml", "/xl/worksheets/sheet1.xml"),
              "xl/worksheets/sheet1.xml");
    EXPECT_EQ(resolve_part("a/b/main.xml", "../c/./d.xml"), "a/c/d.xml");
    EXPECT_EQ(resolve_part("", "word/document.xml"), "word/document.xml");
}

}  // namespace
}  // namespace qm::document
