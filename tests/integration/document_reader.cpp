// read_document on real files: Office files written by python3-docx and openpyxl, PDFs,
// an image read by the real OCR engine, and damaged or hostile packages.

#include "core/document_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/text.h"
#include "fixtures/document_fixtures.h"
#include "support/test_env.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using test::document_fixtures_dir;
using test::write_bytes;

// This note is expected after text cut at MAX_TEXT_LENGTH; its 17 characters are the two newlines
// plus 15 in the bracketed sentence.
const std::string kNote = "\n\n（后面的内容较长，已暂时省略）";

// Returns the thrown message. When reading succeeds, it returns "(no failure)", so a comparison
// against any expected message fails and shows the case.
std::string failure_of(const fs::path& path) {
    try {
        read_document(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

class DocumentReaderTest : public testing::Test {
  protected:
    test::TempDir dir{"qm-docs"};
};

// A file of exactly MAX_FILE_SIZE bytes is still read; one byte more is refused with the size
// message.
TEST_F(DocumentReaderTest, SizeLimitIsInclusive) {
    const fs::path exact = dir / "exact.txt";
    {
        std::ofstream out(exact, std::ios::binary);
        out << "hello";
    }
    fs::resize_file(exact, MAX_FILE_SIZE);  // the rest are NULs, which vanish
    const DocumentReadResult result = read_document(exact);
    EXPECT_EQ(result.text, "hello");
    fs::resize_file(exact, MAX_FILE_SIZE + 1);
    EXPECT_EQ(failure_of(exact), "文件超过 30MB，请先压缩或拆分");
}

// A directory named .txt counts as missing. A .doc file or a name without an extension counts as
// unsupported. Files holding only white space, and blank fixtures, count as having no text.
TEST_F(DocumentReaderTest, FailureRows) {
    fs::create_directories(dir / "folder.txt");
    test::write_text(dir / "old.doc", "x");
    test::write_text(dir / "noext", "x");
    test::write_text(dir / "blank.md", " \r\n\t\0 ");
    const struct {
        fs::path path;
        std::string message;
    } cases[] = {
        {dir / "missing.txt", "没有找到要读取的文件"},
        {dir / "folder.txt", "没有找到要读取的文件"},
        {dir / "old.doc", "目前支持 PDF、Word、Excel、文字文件和常见图片"},
        {dir / "noext", "目前支持 PDF、Word、Excel、文字文件和常见图片"},
        {dir / "blank.md", "文件中没有读取到可用文字"},
        {document_fixtures_dir() / "blank.docx", "文件中没有读取到可用文字"},
        {document_fixtures_dir() / "blank.png", "文件中没有读取到可用文字"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of(c.path), c.message) << c.path;
    }
}

// The BOM is dropped, trailing spaces are cut and CRLF and lone CR become newlines. The ~ expands
// from HOME and the link resolves to its canonical target. characters counts code points: 3 for
// 第一行, 2 newlines and 3 for 第二行 make 8.
TEST_F(DocumentReaderTest, TextFileRecordAndHomeExpansion) {
    fs::create_directories(dir / "real");
    test::write_text(dir / "real/notes.MD", "\xEF\xBB\xBF第一行  \r\n\r\n第二行\r");
    fs::create_symlink(dir / "real/notes.MD", dir / "link.md");
    test::ScopedEnv home("HOME", dir.path().string());
    const DocumentReadResult result = read_document(std::string("~/link.md"));
    EXPECT_EQ(result.path, fs::canonical(dir / "real/notes.MD").string());
    EXPECT_EQ(result.kind, "文字文件");
    EXPECT_EQ(result.text, "第一行\n\n第二行");
    EXPECT_EQ(result.characters, 8);
    EXPECT_EQ(result.sections, 1);
    // as_dict emits the keys in the order path, kind, text, characters, sections.
    EXPECT_EQ(result.as_dict().dump(),
              R"({"path":")" + result.path +
                  R"(","kind":"文字文件","text":"第一行\n\n第二行","characters":8,"sections":1})");
}

// The bytes 0xFF 0xFE are not valid UTF-8. The file is still opened, and the reported path shows
// each byte as U+FFFD so it can be dumped as JSON.
TEST_F(DocumentReaderTest, NonUtf8FileNameIsReadAndShownWithReplacements) {
    const fs::path odd = dir / fs::path(std::string("\xFF\xFEname.txt"));
    write_bytes(odd, "\xD6\xD0\xCE\xC4");  // GB18030
    const DocumentReadResult result = read_document(odd);
    EXPECT_EQ(result.text, "中文");
    EXPECT_TRUE(text::is_valid_utf8(result.path));
    EXPECT_NE(result.path.find("\uFFFD\uFFFDname.txt"), std::string::npos);
    EXPECT_NO_THROW(result.as_dict().dump());
}

// Body paragraphs come first, then tables with one row per line and tab-joined cells.
TEST_F(DocumentReaderTest, WordParagraphsThenTablesAndSections) {
    const DocumentReadResult result = read_document(document_fixtures_dir() / "report.docx");
    EXPECT_EQ(result.kind, "Word 文档");
    EXPECT_EQ(result.text,
              "第一段文字\n"
              "Second paragraph\n"
              "line one\nline two\tafter tab\n"
              "After the table & the break\n"
              // cells trimmed (a cell's leading empty paragraph too); the trailing empty
              // cell's tab is cleaned away with the line's trailing white space
              "名称\t数量\n"
              "苹果\tsecond line\t3");
    EXPECT_EQ(result.sections, 2);
}

// Each worksheet begins with a title line. Only worksheets count as sections, so the chart sheet
// adds neither text nor a section.
TEST_F(DocumentReaderTest, ExcelValuesSheetsAndChartSheets) {
    const DocumentReadResult result = read_document(document_fixtures_dir() / "book.xlsx");
    EXPECT_EQ(result.kind, "Excel 表格");
    EXPECT_EQ(result.sections, 2);  // the chart sheet is no worksheet
    EXPECT_EQ(result.text,
              "工作表：数据\n"
              "名称\t数量\t日期\t通过\t比例\n"
              "苹果\t3\t2024-03-01\tTRUE\t0.25\n"
              "\t\tonly C\n"
              "12345678901234\t3\t2024-03-01T09:05:07\tFALSE\t#N/A\n"
              "09:05:07\t6\t1.5e-05\n"
              "年月日\t2024-03-01\n"
              "工作表：第二页\n"
              "second sheet");
}

TEST_F(DocumentReaderTest, ExcelSharedStringsAndExcelsOwnShape) {
    const DocumentReadResult result = read_document(document_fixtures_dir() / "shared.xlsx");
    // rich runs joined, phonetic hints left out, _x000D_ decoded, 1904 dates, formula text
    // never read, an index past the table is an empty value
    EXPECT_EQ(result.text, "工作表：Sheet1\nplain\t东京 tower\ta\nb\n1904-01-01\tplain!");
    EXPECT_EQ(result.sections, 1);
}

// The first sheet is cut off before x1299. Every sheet after the limit still contributes its title
// line and its first row, but nothing more.
TEST_F(DocumentReaderTest, ExcelStopsASheetAtTheLimitButLaterSheetsGiveTitleAndFirstRow) {
    const DocumentReadResult result = read_document(document_fixtures_dir() / "limit.xlsx");
    EXPECT_EQ(result.sections, 3);
    EXPECT_NE(result.text.find("x0\nx1\n"), std::string::npos);
    EXPECT_EQ(result.text.find("x1299"), std::string::npos);
    EXPECT_NE(result.text.find("工作表：later\nlater first row\n工作表：last\nlast first row"),
              std::string::npos);
    EXPECT_EQ(result.text.find("second row"), std::string::npos);
}

// The extension is matched without regard to case. Pages are joined by a blank line, so the empty
// second page yields "second line", then two newlines, an empty page and two more newlines before
// "Page (3)". Empty pages still count as sections.
TEST_F(DocumentReaderTest, PdfPagesJoinedByBlankLinesAndUpperCaseExtension) {
    write_bytes(dir / "REPORT.PDF",
                test::make_pdf({{"Page one", "second line"}, {}, {"Page (3)"}}));
    const DocumentReadResult result = read_document(dir / "REPORT.PDF");
    EXPECT_EQ(result.kind, "PDF 文档");
    EXPECT_EQ(result.sections, 3);
    EXPECT_EQ(result.text, "Page one\nsecond line\n\n\n\nPage (3)");
}

// Pages with no text layer give the same no-text message as an empty file.
TEST_F(DocumentReaderTest, ScannedPdfWithoutTextLayerHasNoText) {
    write_bytes(dir / "scan.pdf", test::make_pdf({{}, {}}));
    EXPECT_EQ(failure_of(dir / "scan.pdf"), "文件中没有读取到可用文字");
}

// OCR output can vary in layout, so only the presence of each phrase is checked.
TEST_F(DocumentReaderTest, ImageTextThroughOcr) {
    const DocumentReadResult result = read_document(document_fixtures_dir() / "screenshot.png");
    EXPECT_EQ(result.kind, "图片文字");
    EXPECT_EQ(result.sections, 1);
    EXPECT_NE(result.text.find("扩展能力测试"), std::string::npos) << result.text;
    EXPECT_NE(result.text.find("Hello OCR 2024"), std::string::npos) << result.text;
}

// Each damaged package must raise an error whose message is valid UTF-8. Two of the cases are
// checked for their exact message.
TEST_F(DocumentReaderTest, DamagedFilesGiveAClearMessage) {
    const std::string docx = test::make_docx("<w:p><w:r><w:t>hello</w:t></w:r></w:p>");
    std::string flipped = docx;
    // Flipping a byte a third of the way in corrupts the compressed data, not the archive's
    // header.
    flipped[flipped.size() / 3] ^= 0x55;  // inside the deflated document
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"garbage.docx", "this is not a zip archive"},
        {"truncated.xlsx", docx.substr(0, docx.size() / 2)},
        {"flipped.docx", flipped},
        {"broken.pdf", "%PDF-1.4\nnothing else"},
        {"broken.png", "\x89PNG\r\n\x1a\nnot really"},
        {"noparts.docx", test::make_zip({{"other.xml", "<a/>"}})},
        {"badxml.docx", test::make_docx("<w:p><w:r><w:t>unclosed")},
    };
    for (const auto& c : cases) {
        write_bytes(dir / c.name, c.bytes);
        const std::string message = failure_of(dir / c.name);
        EXPECT_NE(message, "(no failure)") << c.name;
        EXPECT_TRUE(text::is_valid_utf8(message)) << c.name;
    }
    EXPECT_EQ(failure_of(dir / "noparts.docx"), "文件缺少必要内容，可能已损坏");
    EXPECT_EQ(failure_of(dir / "badxml.docx"), "文件内容格式不正确，可能已损坏");
}

// Nine levels of tenfold entities make &lol9; stand for 10^9 copies of lol. The reader must reject
// the document with the format message instead of expanding it.
TEST_F(DocumentReaderTest, EntityExpansionIsRefused) {
    std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    laughs += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">";
    for (int i = 2; i <= 9; ++i) {
        laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) {
            laughs += "&lol" + std::to_string(i - 1) + ";";
        }
        laughs += "\">";
    }
    laughs +=
        "]><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/"
        "main\"><w:body><w:p><w:r><w:t>&lol9;</w:t></w:r></w:p></w:body></w:document>";
    write_bytes(dir / "laughs.docx", test::make_zip({{"word/document.xml", laughs}}));
    EXPECT_EQ(failure_of(dir / "laughs.docx"), "文件内容格式不正确，可能已损坏");
}

TEST_F(DocumentReaderTest, HugeInflatedDocumentStopsAtTheTextLimit) {
    // 16 MB of paragraphs deflate to a small file; the reader keeps only what it needs.
    std::string body;
    const std::string paragraph = "<w:p><w:r><w:t>" + std::string(1000, 'a') + "</w:t></w:r></w:p>";
    body.reserve(16 << 20);
    while (body.size() < (16u << 20)) {
        body += paragraph;
    }
    body += "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>table</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
    write_bytes(dir / "big.docx", test::make_docx(body));
    ASSERT_LT(fs::file_size(dir / "big.docx"), MAX_FILE_SIZE);
    const DocumentReadResult result = read_document(dir / "big.docx");
    // The text stops at MAX_TEXT_LENGTH characters, and the 17-character note is appended after
    // it.
    EXPECT_EQ(result.characters, static_cast<long long>(MAX_TEXT_LENGTH + 17));
    EXPECT_EQ(result.text.substr(result.text.size() - kNote.size()), kNote);
    // Tables are placed after all paragraphs, so the table lies beyond the limit and is dropped.
    EXPECT_EQ(result.text.find("table"), std::string::npos);
}

TEST_F(DocumentReaderTest, TablesFollowParagraphsEvenWhenWrittenFirst) {
    write_bytes(dir / "order.docx",
                test::make_docx("<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc>"
                                "<w:tc><w:p/></w:tc></w:tr><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>"
                                "<w:p><w:r><w:t>text</w:t></w:r></w:p>"
                                "<w:p><w:pPr><w:sectPr/></w:pPr><w:r><w:t>b</w:t></w:r></w:p>"
                                "<w:p><w:pPr><w:sectPr/></w:pPr></w:p><w:sectPr/>"));
    const DocumentReadResult result = read_document(dir / "order.docx");
    // The table, though written first, follows the paragraphs. The empty paragraph and empty cells
    // add nothing, and the three sectPr elements make 3 sections.
    EXPECT_EQ(result.text, "text\nb\ncell");
    EXPECT_EQ(result.sections, 3);
}

}  // namespace
}  // namespace qm
