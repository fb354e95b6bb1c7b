#pragma once

// Streaming readers of the XML inside .docx and .xlsx packages (expat) and the zip packages
// themselves (libzip). Documents are outside input: every stream is bounded, document type
// declarations are refused (no entity expansion), and readers stop once the text is decided.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/document_reader/text_limiter.h"

namespace qm::document {

// A part that inflates beyond this is not read further (a decompression bomb).
inline constexpr std::uint64_t MAX_XML_PART_BYTES = std::uint64_t{1} << 30;
// Longest paragraph, cell or string kept, in code points: Excel allows 32767 per cell, and
// anything longer already decides the result on its own.
std::size_t piece_limit(std::size_t text_limit);
// Shared strings held in memory, in bytes (text plus bookkeeping).
inline constexpr std::size_t SHARED_STRINGS_BUDGET = std::size_t{256} << 20;

// One parser over one XML stream. Element and attribute names arrive as "namespace|local"
// (no namespace: just "local").
class XmlReader {
  public:
    struct Handler {
        virtual ~Handler() = default;
        // The reader feeding this handler, so it can stop once it has what it needs.
        XmlReader* reader = nullptr;
        virtual void start(std::string_view name, const char** attributes) = 0;
        virtual void end(std::string_view name) = 0;
        virtual void text(std::string_view text) = 0;
    };

    explicit XmlReader(Handler& handler);
    ~XmlReader();
    XmlReader(const XmlReader&) = delete;
    XmlReader& operator=(const XmlReader&) = delete;

    // Parses one more piece. Throws std::runtime_error for malformed XML or a document type
    // declaration. False once stop() was called (the rest need not be fed).
    bool feed(std::string_view piece, bool last);

    // Called from a handler: ends parsing after the current event.
    void stop();
    bool stopped() const { return stopped_; }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool stopped_ = false;
};

// The value of an attribute by its full name ("namespace|local" or "local"); null if absent.
const char* attribute(const char** attributes, std::string_view name);

// The local part of "namespace|local".
std::string_view local_name(std::string_view name);

// ---- Word ----

// word/document.xml: body paragraphs into `paragraphs`, table rows gathered aside and
// appended after all paragraphs by finish(); counts section breaks.
class DocxBodyReader : public XmlReader::Handler {
  public:
    explicit DocxBodyReader(TextLimiter& out);
    void start(std::string_view name, const char** attributes) override;
    void end(std::string_view name) override;
    void text(std::string_view text) override;

    // True once no further part of the document can change the text.
    bool done() const { return out_.full(); }
    // Appends the table lines after the paragraphs.
    void finish();
    long long sections() const { return section_breaks_ + 1; }

  private:
    // Keeps the body and text-box depths; the local name of a Word element that belongs to
    // the body's own text, else empty.
    std::string_view body_element(std::string_view name, int step);
    void add_line(TextLimiter& target, bool& has_lines, const std::string& line);

    TextLimiter& out_;
    TextLimiter tables_;
    std::size_t piece_limit_;
    bool has_paragraphs_ = false;
    bool has_rows_ = false;
    long long section_breaks_ = 0;

    int body_depth_ = 0;     // inside w:body
    int table_depth_ = 0;    // nested w:tbl
    int textbox_depth_ = 0;  // inside w:txbxContent, whose paragraphs belong to a drawing
    int paragraph_depth_ = 0;
    bool in_text_ = false;  // inside w:t
    bool in_cell_ = false;  // inside a cell of a top-level table
    bool in_paragraph_properties_ = false;
    std::string paragraph_;
    std::size_t paragraph_length_ = 0;
    std::vector<std::string> cell_paragraphs_;
    std::size_t cell_length_ = 0;
    std::vector<std::string> row_cells_;
    std::size_t row_length_ = 0;
};

// ---- Excel ----

enum class DateKind { none, date, time, date_time, duration };

// Which number formats show dates or times: the built-in ids 14-22 and 45-47, the East Asian
// built-in ids 27-36 and 50-58, and custom codes with day, month, year, hour or second parts
// outside quoted text, escapes and brackets.
DateKind date_kind_of_format(int format_id, std::string_view format_code);

// Text of a numeric cell: integers without a decimal point, others in shortest form; with a
// date kind, the ISO date, time or date-time of the serial number.
std::string number_text(std::string_view value, DateKind kind, bool epoch_1904);

struct SharedStrings {
    std::string arena;
    std::vector<std::size_t> ends;
    std::string_view at(std::size_t index) const;
    std::size_t size() const { return ends.size(); }
};

class SharedStringsReader : public XmlReader::Handler {
  public:
    SharedStringsReader(SharedStrings& out, std::size_t piece_limit);
    void start(std::string_view name, const char** attributes) override;
    void end(std::string_view name) override;
    void text(std::string_view text) override;

  private:
    SharedStrings& out_;
    std::size_t piece_limit_;
    std::string current_;
    std::size_t length_ = 0;
    int phonetic_depth_ = 0;
    bool in_item_ = false;
    bool in_text_ = false;
};

// xl/styles.xml: the date kind of every cell style index.
class StylesReader : public XmlReader::Handler {
  public:
    void start(std::string_view name, const char** attributes) override;
    void end(std::string_view name) override;
    void text(std::string_view) override {}
    std::vector<DateKind> style_kinds() const;

  private:
    std::map<int, std::string> custom_formats_;
    std::vector<int> cell_format_ids_;
    bool in_cell_xfs_ = false;
};

struct SheetEntry {
    std::string name;
    std::string relationship_id;
};

// xl/workbook.xml: the sheets in workbook order and the date system.
class WorkbookReader : public XmlReader::Handler {
  public:
    void start(std::string_view name, const char** attributes) override;
    void end(std::string_view) override {}
    void text(std::string_view) override {}
    std::vector<SheetEntry> sheets;
    bool epoch_1904 = false;
};

struct Relationship {
    std::string type;    // the type's last path segment: "worksheet", "officeDocument", ...
    std::string target;  // as written
};

class RelationshipsReader : public XmlReader::Handler {
  public:
    void start(std::string_view name, const char** attributes) override;
    void end(std::string_view) override {}
    void text(std::string_view) override {}
    std::map<std::string, Relationship> by_id;
};

// Gathers the lines of the sheets: titles and non-blank rows, stopping a sheet once the
// lines gathered so far reach the limit.
class SheetGatherer {
  public:
    SheetGatherer(TextLimiter& out, std::size_t text_limit);
    void begin_sheet(const std::string& title);
    bool sheet_full() const { return gathered_ >= text_limit_; }
    bool done() const { return out_.full(); }

    // One row: its non-empty values by column (1-based, increasing); the columns between
    // them are empty values.
    void add_row(const std::vector<std::pair<std::size_t, std::string>>& cells);

  private:
    void add_line(std::string_view line);

    TextLimiter& out_;
    std::size_t text_limit_;
    std::size_t gathered_ = 0;  // code points of all lines, separators not counted
    bool has_lines_ = false;
};

// One worksheet's XML, cached values only (formulas are never read).
class SheetReader : public XmlReader::Handler {
  public:
    SheetReader(SheetGatherer& gatherer, const SharedStrings& strings,
                const std::vector<DateKind>& style_kinds, bool epoch_1904, std::size_t piece_limit);
    void start(std::string_view name, const char** attributes) override;
    void end(std::string_view name) override;
    void text(std::string_view text) override;

  private:
    void finish_row();
    std::string cell_value() const;

    SheetGatherer& gatherer_;
    const SharedStrings& strings_;
    const std::vector<DateKind>& style_kinds_;
    bool epoch_1904_;
    std::size_t piece_limit_;

    long long next_row_ = 1;
    bool in_row_ = false;
    std::vector<std::pair<std::size_t, std::string>> cells_;
    std::size_t row_length_ = 0;
    std::size_t next_column_ = 1;

    bool in_cell_ = false;
    std::string cell_type_;
    int cell_style_ = 0;
    std::size_t cell_column_ = 0;
    std::string value_;
    std::string inline_text_;
    std::size_t value_length_ = 0;
    int capture_ = 0;  // 1 inside <v>, 2 inside <is>/<t>
    int phonetic_depth_ = 0;
    bool in_inline_ = false;
};

// ---- packages ----

// A zip package: the caller's bytes, or a file read only where its members are needed (a
// huge sheet costs what the part read before the text limit costs, not the whole file).
class ZipPackage {
  public:
    explicit ZipPackage(std::string_view bytes);
    explicit ZipPackage(const std::filesystem::path& file);
    ~ZipPackage();
    ZipPackage(const ZipPackage&) = delete;
    ZipPackage& operator=(const ZipPackage&) = delete;

    bool contains(const std::string& name) const;
    // Streams a member's bytes in pieces to `sink` until it returns false or the member
    // ends. Throws std::runtime_error for a damaged member or one above MAX_XML_PART_BYTES.
    void read(const std::string& name, const std::function<bool(std::string_view)>& sink) const;
    // Parses a member with `handler` until the handler's reader stops.
    void parse(const std::string& name, XmlReader::Handler& handler) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A relationship target resolved against the folder of the part that names it.
std::string resolve_part(std::string_view source_part, std::string_view target);

// Whole readers over a package; they return the number of sections.
long long read_docx(const ZipPackage& zip, TextLimiter& out);
long long read_excel(const ZipPackage& zip, TextLimiter& out, std::size_t text_limit);

}  // namespace qm::document
