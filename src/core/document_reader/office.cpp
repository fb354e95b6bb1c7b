/*
 * Reads Word and Excel packages (zip archives of XML parts) into plain text with streaming expat
 * handlers. ZipPackage opens the archive and passes each member in 64 KiB chunks to an XmlReader,
 * which forwards elements and text to a Handler; the handler can end the parse early through its
 * reader pointer. read_docx walks the document body. read_excel first parses the workbook, its
 * relationships, styles and shared strings, then each worksheet in workbook order through one
 * SheetReader per sheet into a single SheetGatherer. Pieces gathered along the way are capped in
 * code points, so one huge paragraph or cell cannot grow without bound.
 */
#include "core/document_reader/office.h"

#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "core/text.h"

namespace qm::document {

namespace {

constexpr const char* kMalformed = "文件内容格式不正确，可能已损坏";
constexpr const char* kDamaged = "文件已损坏，无法读取";
constexpr const char* kTooLarge = "文件解压后的内容过大，无法读取";
constexpr const char* kMissingPart = "文件缺少必要内容，可能已损坏";

constexpr std::array<std::string_view, 2> kWordNamespaces = {
    "http://schemas.openxmlformats.org/wordprocessingml/2006/main",
    "http://purl.oclc.org/ooxml/wordprocessingml/main"};
constexpr std::array<std::string_view, 2> kSheetNamespaces = {
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main",
    "http://purl.oclc.org/ooxml/spreadsheetml/main"};

// Excel's widest sheet has 16384 columns (XFD).
constexpr std::size_t kMaxColumns = 16384;

// Expat reports namespaced names as "uri|local"; this matches the local part and either of the two
// namespace URIs. A name without a bar never matches.
bool is(std::string_view name, const std::array<std::string_view, 2>& namespaces,
        std::string_view local) {
    const std::size_t bar = name.rfind('|');
    if (bar == std::string_view::npos || name.substr(bar + 1) != local) {
        return false;
    }
    const std::string_view ns = name.substr(0, bar);
    return ns == namespaces[0] || ns == namespaces[1];
}

bool is_w(std::string_view name, std::string_view local) {
    return is(name, kWordNamespaces, local);
}
bool is_x(std::string_view name, std::string_view local) {
    return is(name, kSheetNamespaces, local);
}

// Appends whole code points of `piece` while `length` stays within `limit`.
void append_capped(std::string& out, std::size_t& length, std::string_view piece,
                   std::size_t limit) {
    // Each step copies one lead byte plus its continuation bytes (10xxxxxx) and counts one code
    // point, so a character is never split: "中a" with limit 1 appends the three bytes of 中 and
    // stops.
    std::size_t i = 0;
    while (i < piece.size() && length < limit) {
        std::size_t end = i + 1;
        while (end < piece.size() && (static_cast<unsigned char>(piece[end]) & 0xC0) == 0x80) {
            ++end;
        }
        out.append(piece.substr(i, end - i));
        ++length;
        i = end;
    }
}

bool is_blank(std::string_view utf8) {
    return text::trim(utf8).empty();
}

// Null, empty, partly numeric or out-of-range text yields the fallback, because from_chars must
// consume the whole string: "12x" and "+5" both give the fallback.
int parse_int(const char* value, int fallback) {
    if (value == nullptr) {
        return fallback;
    }
    int result = fallback;
    const char* end = value + std::strlen(value);
    const auto [ptr, ec] = std::from_chars(value, end, result);
    return ec == std::errc() && ptr == end ? result : fallback;
}

// OOXML writes characters XML cannot carry as _xHHHH_.
std::string unescape_ooxml(std::string_view s) {
    // Text without "_x" is returned unchanged.
    if (s.find("_x") == std::string_view::npos) {
        return std::string(s);
    }
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // Needs the full seven characters "_xHHHH_" with four hex digits, so "_x000D_" becomes
        // U+000D. Surrogate values are left as literal text, since a lone surrogate cannot be
        // written as valid UTF-8.
        if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
            unsigned value = 0;
            const auto [ptr, ec] = std::from_chars(s.data() + i + 2, s.data() + i + 6, value, 16);
            if (ec == std::errc() && ptr == s.data() + i + 6 &&
                !(value >= 0xD800 && value <= 0xDFFF)) {
                text::append_utf8(out, static_cast<char32_t>(value));
                i += 7;
                continue;
            }
        }
        out.push_back(s[i]);
        ++i;
    }
    return out;
}

}  // namespace

// The cap for intermediate buffers in code points: a text limit of 120000 gives 480004.
std::size_t piece_limit(std::size_t text_limit) {
    return 4 * (text_limit + 1);
}

std::string_view local_name(std::string_view name) {
    const std::size_t bar = name.rfind('|');
    return bar == std::string_view::npos ? name : name.substr(bar + 1);
}

// Expat's attribute array alternates name and value and ends with a null; null comes back when the
// name is absent. Prefixed attributes arrive as "uri|local", so a plain name matches only
// unprefixed ones.
const char* attribute(const char** attributes, std::string_view name) {
    for (const char** a = attributes; a && *a; a += 2) {
        if (name == a[0]) {
            return a[1];
        }
    }
    return nullptr;
}

// ---- XmlReader ----

struct XmlReader::Impl {
    XML_Parser parser = nullptr;
    Handler* handler = nullptr;
    XmlReader* owner = nullptr;
    std::exception_ptr failure;
    bool refused = false;

    // Keeps only the first exception of a parse; feed rethrows it once XML_Parse returns.
    void abort_with(std::exception_ptr error) {
        if (!failure) {
            failure = error;
        }
        XML_StopParser(parser, XML_FALSE);
    }

    // Callbacks return into C code: nothing may be thrown through it.
    static void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
        auto* self = static_cast<Impl*>(data);
        try {
            self->handler->start(name, attributes);
        } catch (...) {
            self->abort_with(std::current_exception());
        }
    }
    static void on_end(void* data, const XML_Char* name) {
        auto* self = static_cast<Impl*>(data);
        try {
            self->handler->end(name);
        } catch (...) {
            self->abort_with(std::current_exception());
        }
    }
    static void on_text(void* data, const XML_Char* s, int length) {
        auto* self = static_cast<Impl*>(data);
        try {
            self->handler->text(std::string_view(s, static_cast<std::size_t>(length)));
        } catch (...) {
            self->abort_with(std::current_exception());
        }
    }
    // Office parts never declare a document type; refusing one rules out entity expansion
    // (billion laughs) and external entities.
    static void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        auto* self = static_cast<Impl*>(data);
        // feed turns this flag into the malformed-content error.
        self->refused = true;
        XML_StopParser(self->parser, XML_FALSE);
    }
};

XmlReader::XmlReader(Handler& handler) : impl_(std::make_unique<Impl>()) {
    // The bar separator produces the "uri|local" names that is() and local_name() split.
    impl_->parser = XML_ParserCreateNS(nullptr, '|');
    if (impl_->parser == nullptr) {
        throw std::bad_alloc();
    }
    impl_->handler = &handler;
    impl_->owner = this;
    // The back pointer lets handlers call stop() from their callbacks; the destructor clears it so
    // the handler keeps no dangling pointer.
    handler.reader = this;
    XML_SetUserData(impl_->parser, impl_.get());
    XML_SetElementHandler(impl_->parser, &Impl::on_start, &Impl::on_end);
    XML_SetCharacterDataHandler(impl_->parser, &Impl::on_text);
    XML_SetStartDoctypeDeclHandler(impl_->parser, &Impl::on_doctype);
    XML_SetParamEntityParsing(impl_->parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlReader::~XmlReader() {
    impl_->handler->reader = nullptr;
    XML_ParserFree(impl_->parser);
}

// Idempotent; only the first call stops expat.
void XmlReader::stop() {
    if (!stopped_) {
        stopped_ = true;
        XML_StopParser(impl_->parser, XML_FALSE);
    }
}

// Returns false once stopped, which tells ZipPackage::read's sink to stop reading. The checks run
// in this order because a stop, a handler exception or a refused doctype all make XML_Parse return
// an error status, which must not be reported as malformed XML.
bool XmlReader::feed(std::string_view piece, bool last) {
    if (stopped_) {
        return false;
    }
    // Chunks of at most 1 MiB fit expat's int length; only the last chunk of a final piece is
    // flagged final. The do-while runs once even for an empty piece, which is how the closing
    // feed({}, true) ends the parse.
    constexpr std::size_t kStep = 1 << 20;  // expat takes an int length
    do {
        const std::size_t n = std::min(piece.size(), kStep);
        const bool final_piece = last && n == piece.size();
        const XML_Status status =
            XML_Parse(impl_->parser, piece.data(), static_cast<int>(n), final_piece);
        if (impl_->failure) {
            std::rethrow_exception(impl_->failure);
        }
        if (impl_->refused) {
            throw std::runtime_error(kMalformed);
        }
        if (stopped_) {
            return false;
        }
        if (status != XML_STATUS_OK) {
            throw std::runtime_error(kMalformed);
        }
        piece.remove_prefix(n);
    } while (!piece.empty());
    return true;
}

// ---- Word ----

DocxBodyReader::DocxBodyReader(TextLimiter& out)
    : out_(out), tables_(out.limit()), piece_limit_(piece_limit(out.limit())) {}

// Puts a newline only between lines, never before the first.
void DocxBodyReader::add_line(TextLimiter& target, bool& has_lines, const std::string& line) {
    if (has_lines) {
        target.append(U'\n');
    }
    target.append(line);
    has_lines = true;
}

// Tracks nesting of w:body and w:txbxContent, with step +1 on start and -1 on end. Only Word
// elements inside the body and outside text boxes get their local name back; anything else returns
// empty, and start and end ignore it.
std::string_view DocxBodyReader::body_element(std::string_view name, int step) {
    if (is_w(name, "body")) {
        body_depth_ += step;
        return {};
    }
    if (body_depth_ == 0) {
        return {};
    }
    if (is_w(name, "txbxContent")) {
        textbox_depth_ += step;
        return {};
    }
    if (textbox_depth_ > 0) {
        return {};
    }
    const std::string_view local = local_name(name);
    return is_w(name, local) ? local : std::string_view{};
}

void DocxBodyReader::start(std::string_view name, const char**) {
    const std::string_view local = body_element(name, +1);
    if (local.empty()) {
        return;
    }
    // Only the outermost table (depth 1) opens rows and cells, so the paragraphs of a nested table
    // join its enclosing cell.
    if (local == "tbl") {
        ++table_depth_;
    } else if (local == "tr" && table_depth_ == 1) {
        row_cells_.clear();
        row_length_ = 0;
    } else if (local == "tc" && table_depth_ == 1) {
        in_cell_ = true;
        cell_paragraphs_.clear();
        cell_length_ = 0;
    } else if (local == "p") {
        // Only the outermost paragraph clears the buffer; a nested paragraph's text joins it.
        if (++paragraph_depth_ == 1) {
            paragraph_.clear();
            paragraph_length_ = 0;
        }
    } else if (paragraph_depth_ > 0) {
        if (local == "pPr") {
            in_paragraph_properties_ = true;
        } else if (local == "sectPr" && in_paragraph_properties_) {
            ++section_breaks_;
        } else if (in_paragraph_properties_) {
            // tab stops and other properties are not text
        } else if (local == "t") {
            in_text_ = true;
        } else if (local == "tab") {
            append_capped(paragraph_, paragraph_length_, "\t", piece_limit_);
        } else if (local == "br" || local == "cr") {
            append_capped(paragraph_, paragraph_length_, "\n", piece_limit_);
        }
    }
}

void DocxBodyReader::end(std::string_view name) {
    const std::string_view local = body_element(name, -1);
    if (local.empty()) {
        return;
    }
    if (local == "t") {
        in_text_ = false;
    } else if (local == "pPr") {
        in_paragraph_properties_ = false;
    } else if (local == "p" && paragraph_depth_ > 0) {
        if (--paragraph_depth_ > 0) {
            return;
        }
        // Outside tables, a non-blank paragraph goes straight to the output, and the parse stops
        // once the output is full. Inside an outer cell it is kept until the cell holds
        // piece_limit_ code points. A table paragraph outside any cell is dropped; clearing after
        // the move leaves the buffer empty either way.
        if (table_depth_ == 0) {
            if (!is_blank(paragraph_)) {
                add_line(out_, has_paragraphs_, paragraph_);
                if (out_.full() && reader != nullptr) {
                    reader->stop();
                }
            }
        } else if (in_cell_ && cell_length_ < piece_limit_) {
            cell_length_ += paragraph_length_;
            cell_paragraphs_.push_back(std::move(paragraph_));
        }
        paragraph_.clear();
    } else if (local == "tc" && table_depth_ == 1) {
        // A cell is its paragraphs joined by newlines and trimmed; cells are kept only while the
        // row is under piece_limit_.
        std::string cell = text::trim(text::join(cell_paragraphs_, "\n"));
        if (row_length_ < piece_limit_) {
            row_length_ += text::code_point_count(cell);
            row_cells_.push_back(std::move(cell));
        }
        in_cell_ = false;
    } else if (local == "tr" && table_depth_ == 1) {
        // A row with at least one non-empty cell goes, tab-separated, into tables_, a separate
        // limiter of the same size, so table text lands after all body paragraphs.
        const bool any = std::any_of(row_cells_.begin(), row_cells_.end(),
                                     [](const std::string& c) { return !c.empty(); });
        if (any && !tables_.full()) {
            add_line(tables_, has_rows_, text::join(row_cells_, "\t"));
        }
    } else if (local == "tbl" && table_depth_ > 0) {
        --table_depth_;
    }
}

void DocxBodyReader::text(std::string_view piece) {
    if (in_text_ && paragraph_depth_ > 0 && textbox_depth_ == 0 && body_depth_ > 0) {
        append_capped(paragraph_, paragraph_length_, piece, piece_limit_);
    }
}

// Must run after the parse. Table rows follow the paragraphs, with one newline between them when
// both exist.
void DocxBodyReader::finish() {
    if (!has_rows_) {
        return;
    }
    if (has_paragraphs_) {
        out_.append(U'\n');
    }
    out_.append(tables_.kept());
}

// ---- Excel values ----

DateKind date_kind_of_format(int format_id, std::string_view code) {
    // Built-in format ids carry no code, so the id alone decides: for example 22 is date and time
    // and 46 is a duration.
    if (code.empty()) {
        if ((format_id >= 14 && format_id <= 17) || (format_id >= 27 && format_id <= 31) ||
            format_id == 36 || (format_id >= 50 && format_id <= 54) || format_id == 57 ||
            format_id == 58) {
            return DateKind::date;
        }
        if ((format_id >= 18 && format_id <= 21) || (format_id >= 32 && format_id <= 35) ||
            format_id == 45 || format_id == 47 || format_id == 55 || format_id == 56) {
            return DateKind::time;
        }
        if (format_id == 22) {
            return DateKind::date_time;
        }
        if (format_id == 46) {
            return DateKind::duration;
        }
        return DateKind::none;
    }
    // For a custom code, the lower-cased first section is scanned: quoted text, escaped, spacing
    // and fill characters, and bracketed parts are skipped.
    bool date = false, month_or_minute = false, time = false, elapsed = false;
    const std::string lower = text::to_lower_ascii(code);
    std::string_view s = lower;
    // Only the first section (positive numbers) decides.
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            const std::size_t close = s.find('"', i + 1);
            i = close == std::string_view::npos ? s.size() : close;
        } else if (c == '\\' || c == '_' || c == '*') {
            ++i;  // an escaped, spacing or fill character
        } else if (c == '[') {
            const std::size_t close = s.find(']', i + 1);
            const std::string_view inner =
                s.substr(i + 1, close == std::string_view::npos ? 0 : close - i - 1);
            // A bracket holding one repeated letter h, m or s, such as "[h]" or "[mm]", means
            // elapsed time; other brackets, such as colours or locales, are skipped.
            if (!inner.empty() && inner.find_first_not_of(inner[0]) == std::string_view::npos &&
                (inner[0] == 'h' || inner[0] == 'm' || inner[0] == 's')) {
                elapsed = true;
            }
            i = close == std::string_view::npos ? s.size() : close;
        } else if (c == ';') {
            break;
        } else if (s.substr(i, 7) == "general") {
            i += 6;
        } else if (s.substr(i, 5) == "am/pm") {
            time = true;
            i += 4;
        } else if (s.substr(i, 3) == "a/p") {
            time = true;
            i += 2;
        } else if (c == 'y' || c == 'd') {
            date = true;
        } else if (c == 'h' || c == 's') {
            time = true;
        } else if (c == 'm') {
            month_or_minute = true;
        }
    }
    if (elapsed) {
        return DateKind::duration;
    }
    // An m counts as a month unless hours, seconds or am/pm appear, in which case it means
    // minutes. So "mm/yy" is a date, "h:mm" a time, "yyyy-mm-dd hh:mm" date and time, and
    // "[h]:mm:ss" a duration because elapsed wins.
    if (month_or_minute && !time) {
        date = true;
    }
    if (date && time) {
        return DateKind::date_time;
    }
    return date ? DateKind::date : time ? DateKind::time : DateKind::none;
}

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(long long z, int& y, unsigned& m, unsigned& d) {
    // Shifts the count so that each 400-year era of 146097 days starts in March and the leap day
    // falls at the end of a year; era rounds toward minus infinity for negative input. Traced: z =
    // 0 gives era 4, doe 135080, yoe 369, doy 306, mp 10, hence 1970-01-01.
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long year = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(year + (m <= 2));
}

std::string shortest(double value) {
    // Whole values below 1e15 print without a fraction ("3", not "3.000000"); others use the
    // shortest round-trip form, e.g. 0.1 → "0.1".
    if (std::isfinite(value) && value == std::floor(value) && std::fabs(value) < 1e15) {
        return std::to_string(static_cast<long long>(value));
    }
    char buffer[64];
    const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, ptr) : std::string();
}

}  // namespace

std::string number_text(std::string_view value, DateKind kind, bool epoch_1904) {
    const std::string trimmed = text::trim(value);
    double number = 0;
    const char* begin = trimmed.data();
    const char* end = begin + trimmed.size();
    // from_chars rejects a leading plus, so it is skipped first. Text that is not wholly a finite
    // number is returned exactly as given.
    if (!trimmed.empty() && *begin == '+') {
        ++begin;
    }
    const auto [ptr, ec] = std::from_chars(begin, end, number);
    if (trimmed.empty() || ec != std::errc() || ptr != end || !std::isfinite(number)) {
        return std::string(value);
    }
    // Excel's dates end at 9999-12-31 (serial 2958465).
    if (kind == DateKind::none || number < 0 || number >= 2958466) {
        return shortest(number);
    }
    char buffer[64];
    if (kind == DateKind::duration) {
        // The hours are not wrapped: 1.5 days is 129600 seconds, "36:00:00".
        const long long total = std::llround(number * 86400);
        std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", total / 3600, total / 60 % 60,
                      total % 60);
        return buffer;
    }
    long long days = static_cast<long long>(std::floor(number));
    // A fraction that rounds up to a full day carries into the next day at 00:00:00.
    long long seconds = std::llround((number - static_cast<double>(days)) * 86400);
    if (seconds >= 86400) {
        ++days;
        seconds -= 86400;
    }
    if (kind == DateKind::time) {
        std::snprintf(buffer, sizeof buffer, "%02lld:%02lld:%02lld", seconds / 3600,
                      seconds / 60 % 60, seconds % 60);
        return buffer;
    }
    // Serial 1 is 1900-01-01; Excel counts a 29 February 1900 that never was (serial 60).
    constexpr long long k1899_12_31 = -25568;  // days from 1970-01-01
    // In the 1904 system serial 0 is 1904-01-01, which lies 24107 days before 1970-01-01.
    constexpr long long k1904_01_01 = -24107;
    long long epoch_days;
    if (epoch_1904) {
        epoch_days = k1904_01_01 + days;
    } else if (days < 61) {
        epoch_days = k1899_12_31 + days - (days == 60 ? 1 : 0);
    } else {
        epoch_days = k1899_12_31 + days - 1;
    }
    int y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(epoch_days, y, m, d);
    if (kind == DateKind::date) {
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02u", y, m, d);
    } else {
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02lld:%02lld:%02lld", y, m, d,
                      seconds / 3600, seconds / 60 % 60, seconds % 60);
    }
    return buffer;
}

// ---- shared strings, styles, workbook, relationships ----

std::string_view SharedStrings::at(std::size_t index) const {
    // arena holds every string back to back and ends[i] is where string i ends, so string i spans
    // ends[i-1] to ends[i]. An index out of range gives an empty view.
    if (index >= ends.size()) {
        return {};
    }
    const std::size_t begin = index == 0 ? 0 : ends[index - 1];
    return std::string_view(arena).substr(begin, ends[index] - begin);
}

SharedStringsReader::SharedStringsReader(SharedStrings& out, std::size_t limit)
    : out_(out), piece_limit_(limit) {}

// Every t run of an si item joins the current string, except text inside phonetic rPh runs.
void SharedStringsReader::start(std::string_view name, const char**) {
    if (is_x(name, "si")) {
        in_item_ = true;
        current_.clear();
        length_ = 0;
    } else if (is_x(name, "rPh")) {
        ++phonetic_depth_;
    } else if (is_x(name, "t") && in_item_ && phonetic_depth_ == 0) {
        in_text_ = true;
    }
}

void SharedStringsReader::end(std::string_view name) {
    if (is_x(name, "t")) {
        in_text_ = false;
    } else if (is_x(name, "rPh")) {
        --phonetic_depth_;
    } else if (is_x(name, "si") && in_item_) {
        in_item_ = false;
        const std::string value = unescape_ooxml(current_);
        // The cost counts arena bytes plus one offset per entry, so a flood of empty strings
        // counts too. Past the budget the whole read fails instead of truncating.
        const std::size_t cost =
            out_.arena.size() + value.size() + (out_.ends.size() + 1) * sizeof(std::size_t);
        if (cost > SHARED_STRINGS_BUDGET) {
            throw std::runtime_error(kTooLarge);
        }
        out_.arena.append(value);
        out_.ends.push_back(out_.arena.size());
    }
}

void SharedStringsReader::text(std::string_view piece) {
    if (in_text_) {
        append_capped(current_, length_, piece, piece_limit_);
    }
}

void StylesReader::start(std::string_view name, const char** attributes) {
    // Custom codes are recorded by id. Each xf inside cellXfs appends its numFmtId, defaulting to
    // 0, so a cell's s attribute indexes this list by position.
    if (is_x(name, "numFmt")) {
        const int id = parse_int(attribute(attributes, "numFmtId"), -1);
        const char* code = attribute(attributes, "formatCode");
        if (id >= 0 && code != nullptr) {
            custom_formats_[id] = code;
        }
    } else if (is_x(name, "cellXfs")) {
        in_cell_xfs_ = true;
    } else if (is_x(name, "xf") && in_cell_xfs_) {
        cell_format_ids_.push_back(parse_int(attribute(attributes, "numFmtId"), 0));
    }
}

void StylesReader::end(std::string_view name) {
    if (is_x(name, "cellXfs")) {
        in_cell_xfs_ = false;
    }
}

// A custom code for an id overrides that id's built-in meaning.
std::vector<DateKind> StylesReader::style_kinds() const {
    std::vector<DateKind> kinds;
    kinds.reserve(cell_format_ids_.size());
    for (int id : cell_format_ids_) {
        const auto custom = custom_formats_.find(id);
        kinds.push_back(
            date_kind_of_format(id, custom == custom_formats_.end() ? "" : custom->second));
    }
    return kinds;
}

void WorkbookReader::start(std::string_view name, const char** attributes) {
    if (is_x(name, "workbookPr")) {
        const char* value = attribute(attributes, "date1904");
        // Only "1" or "true" select the 1904 system.
        epoch_1904 =
            value != nullptr && (std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0);
    } else if (is_x(name, "sheet")) {
        SheetEntry entry;
        const char* sheet_name = attribute(attributes, "name");
        entry.name = sheet_name ? sheet_name : "";
        // Any namespaced attribute with local name "id" is taken as the relationship id; the last
        // one wins.
        for (const char** a = attributes; a && *a; a += 2) {
            const std::string_view attr = a[0];
            if (attr.find('|') != std::string_view::npos && local_name(attr) == "id") {
                entry.relationship_id = a[1];
            }
        }
        sheets.push_back(std::move(entry));
    }
}

void RelationshipsReader::start(std::string_view name, const char** attributes) {
    if (local_name(name) != "Relationship") {
        return;
    }
    const char* id = attribute(attributes, "Id");
    const char* type = attribute(attributes, "Type");
    const char* target = attribute(attributes, "Target");
    if (id == nullptr || type == nullptr || target == nullptr) {
        return;
    }
    const std::string_view t = type;
    // Only the type's last path segment is kept, e.g. ".../worksheet" → "worksheet"; a type
    // without a slash is kept whole. A repeated Id replaces the earlier entry.
    by_id[id] = Relationship{std::string(t.substr(t.rfind('/') + 1)), target};
}

// ---- sheets ----

SheetGatherer::SheetGatherer(TextLimiter& out, std::size_t text_limit)
    : out_(out), text_limit_(text_limit) {}

void SheetGatherer::add_line(std::string_view line) {
    if (has_lines_) {
        out_.append(U'\n');
    }
    out_.append(line);
    has_lines_ = true;
}

// The title line counts toward gathered_, as the cell values do; tabs and newlines do not.
void SheetGatherer::begin_sheet(const std::string& title) {
    const std::string line = "工作表：" + title;
    gathered_ += text::code_point_count(line);
    add_line(line);
}

// All-blank rows are dropped. Cells come in rising column order and tabs pad the gaps: cells in
// columns 1 and 3 give "a\t\tc".
void SheetGatherer::add_row(const std::vector<std::pair<std::size_t, std::string>>& cells) {
    const bool any = std::any_of(cells.begin(), cells.end(),
                                 [](const auto& cell) { return !is_blank(cell.second); });
    if (!any) {
        return;
    }
    std::string line;
    std::size_t tabs = 0;  // a value in column c stands after c - 1 tabs
    for (const auto& [column, value] : cells) {
        for (; tabs + 1 < column; ++tabs) {
            line.push_back('\t');
        }
        line.append(value);
        gathered_ += text::code_point_count(value);
    }
    add_line(line);
}

SheetReader::SheetReader(SheetGatherer& gatherer, const SharedStrings& strings,
                         const std::vector<DateKind>& style_kinds, bool epoch_1904,
                         std::size_t limit)
    : gatherer_(gatherer),
      strings_(strings),
      style_kinds_(style_kinds),
      epoch_1904_(epoch_1904),
      piece_limit_(limit) {}

namespace {

// "BC12" → column 55; 0 when the reference has no column letters.
std::size_t column_of(const char* reference) {
    // Letters are read in base 26 up to the first non-letter: "BC12" gives B = 2, then 2 × 26 + 3
    // = 55. The check after each letter throws past 16384, which also keeps the value from
    // overflowing.
    std::size_t column = 0;
    for (const char* p = reference; p && *p; ++p) {
        const char c = *p;
        if (c >= 'A' && c <= 'Z') {
            column = column * 26 + static_cast<std::size_t>(c - 'A' + 1);
        } else if (c >= 'a' && c <= 'z') {
            column = column * 26 + static_cast<std::size_t>(c - 'a' + 1);
        } else {
            break;
        }
        if (column > kMaxColumns) {
            throw std::runtime_error(kMalformed);
        }
    }
    return column;
}

}  // namespace

void SheetReader::start(std::string_view name, const char** attributes) {
    const std::string_view local = local_name(name);
    if (!is_x(name, local)) {
        return;
    }
    if (local == "row") {
        const int number = parse_int(attribute(attributes, "r"), 0);
        // A row without a positive r attribute continues from next_row_.
        const long long index = number > 0 ? number : next_row_;
        // Missing rows are blank rows: the sheet may already be gathered before this one.
        if (index > next_row_ && gatherer_.sheet_full()) {
            if (reader != nullptr) {
                reader->stop();
            }
            return;
        }
        next_row_ = index;
        in_row_ = true;
        cells_.clear();
        row_length_ = 0;
        next_column_ = 1;
    } else if (local == "c" && in_row_) {
        in_cell_ = true;
        const char* type = attribute(attributes, "t");
        cell_type_ = type ? type : "n";
        cell_style_ = parse_int(attribute(attributes, "s"), 0);
        const std::size_t column = column_of(attribute(attributes, "r"));
        // A cell never lands left of the column after the previous cell, so a missing or backward
        // reference still moves right.
        cell_column_ = column >= next_column_ ? column : next_column_;
        if (cell_column_ > kMaxColumns) {
            throw std::runtime_error(kMalformed);
        }
        value_.clear();
        inline_text_.clear();
        value_length_ = 0;
    } else if (!in_cell_) {
        return;
    } else if (local == "v") {
        // capture_ 1 collects a v value and 2 collects inline t text outside phonetic runs; both
        // share value_length_.
        capture_ = 1;
    } else if (local == "is") {
        in_inline_ = true;
    } else if (local == "rPh") {
        ++phonetic_depth_;
    } else if (local == "t" && in_inline_ && phonetic_depth_ == 0) {
        capture_ = 2;
    }
}

void SheetReader::end(std::string_view name) {
    const std::string_view local = local_name(name);
    if (!is_x(name, local)) {
        return;
    }
    if (local == "v" || local == "t") {
        capture_ = 0;
    } else if (local == "rPh") {
        --phonetic_depth_;
    } else if (local == "is") {
        in_inline_ = false;
    } else if (local == "c" && in_cell_) {
        in_cell_ = false;
        std::string value = cell_value();
        // The next column advances even for an empty value. Values are kept only while row_length_
        // is under piece_limit_.
        next_column_ = cell_column_ + 1;
        if (!value.empty() && row_length_ < piece_limit_) {
            row_length_ += text::code_point_count(value);
            cells_.emplace_back(cell_column_, std::move(value));
        }
    } else if (local == "row" && in_row_) {
        finish_row();
    }
}

void SheetReader::text(std::string_view piece) {
    if (capture_ == 1) {
        append_capped(value_, value_length_, piece, piece_limit_);
    } else if (capture_ == 2) {
        append_capped(inline_text_, value_length_, piece, piece_limit_);
    }
}

// Shared-string cells index the table, and an invalid index gives empty. Inline, formula-string,
// error and date-text cells give their unescaped text, and booleans TRUE or FALSE. Other cells are
// numbers formatted by their style's date kind.
std::string SheetReader::cell_value() const {
    if (cell_type_ == "s") {
        const int index = parse_int(text::trim(value_).c_str(), -1);
        return index < 0 ? std::string()
                         : std::string(strings_.at(static_cast<std::size_t>(index)));
    }
    if (cell_type_ == "inlineStr") {
        return unescape_ooxml(inline_text_);
    }
    if (cell_type_ == "str" || cell_type_ == "e" || cell_type_ == "d") {
        return unescape_ooxml(value_);
    }
    if (cell_type_ == "b") {
        return value_.empty() ? std::string() : text::trim(value_) == "1" ? "TRUE" : "FALSE";
    }
    if (value_.empty()) {
        return {};
    }
    // A style index outside the list means a plain number.
    const DateKind kind =
        cell_style_ >= 0 && static_cast<std::size_t>(cell_style_) < style_kinds_.size()
            ? style_kinds_[static_cast<std::size_t>(cell_style_)]
            : DateKind::none;
    return number_text(value_, kind, epoch_1904_);
}

// next_row_ moves past this row, so a following row without r takes the next number. The parse
// ends once the gatherer has enough for this sheet or for the whole workbook.
void SheetReader::finish_row() {
    in_row_ = false;
    gatherer_.add_row(cells_);
    ++next_row_;
    if ((gatherer_.sheet_full() || gatherer_.done()) && reader != nullptr) {
        reader->stop();
    }
}

// ---- packages ----

struct ZipPackage::Impl {
    zip_t* archive = nullptr;
};

ZipPackage::ZipPackage(std::string_view bytes) : impl_(std::make_unique<Impl>()) {
    zip_error_t error;
    zip_error_init(&error);
    // With freep 0 libzip does not own the bytes, so they must outlive the package.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        zip_error_fini(&error);
        throw std::runtime_error(kDamaged);
    }
    impl_->archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    zip_error_fini(&error);
    if (impl_->archive == nullptr) {
        // Until zip_open_from_source succeeds the source is still ours to free; afterwards the
        // archive owns it.
        zip_source_free(source);
        throw std::runtime_error(kDamaged);
    }
}

ZipPackage::ZipPackage(const std::filesystem::path& file) : impl_(std::make_unique<Impl>()) {
    int error = 0;
    const std::u8string name = file.u8string();
    // u8string gives libzip the name in UTF-8.
    impl_->archive = zip_open(reinterpret_cast<const char*>(name.c_str()), ZIP_RDONLY, &error);
    if (impl_->archive == nullptr) {
        throw std::runtime_error(kDamaged);
    }
}

ZipPackage::~ZipPackage() {
    if (impl_->archive != nullptr) {
        // zip_discard closes the read-only archive without writing anything back.
        zip_discard(impl_->archive);
    }
}

bool ZipPackage::contains(const std::string& name) const {
    return zip_name_locate(impl_->archive, name.c_str(), 0) >= 0;
}

void ZipPackage::read(const std::string& name,
                      const std::function<bool(std::string_view)>& sink) const {
    zip_file_t* file = zip_fopen(impl_->archive, name.c_str(), 0);
    if (file == nullptr) {
        throw std::runtime_error(kDamaged);
    }
    struct Closer {
        zip_file_t* f;
        ~Closer() { zip_fclose(f); }
    } closer{file};
    // Members are streamed in 64 KiB chunks. The size check counts decompressed bytes and runs
    // before each chunk is handed on.
    std::vector<char> buffer(1 << 16);
    std::uint64_t total = 0;
    for (;;) {
        const zip_int64_t n = zip_fread(file, buffer.data(), buffer.size());
        if (n < 0) {
            throw std::runtime_error(kDamaged);
        }
        if (n == 0) {
            return;
        }
        total += static_cast<std::uint64_t>(n);
        if (total > MAX_XML_PART_BYTES) {
            throw std::runtime_error(kTooLarge);
        }
        // A sink returning false ends the read early; Closer closes the member on every exit,
        // thrown ones included.
        if (!sink(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
            return;
        }
    }
}

void ZipPackage::parse(const std::string& name, XmlReader::Handler& handler) const {
    XmlReader reader(handler);
    read(name, [&](std::string_view piece) { return reader.feed(piece, false); });
    // The closing final feed runs only when nothing stopped the parse, so expat can report a
    // truncated document as malformed.
    if (!reader.stopped()) {
        reader.feed({}, true);
    }
}

// A relative target resolves against the source part's folder. ".." drops one segment but never
// climbs above the root, "." and empty segments vanish, and the result has no leading slash.
// "xl/workbook.xml" with "worksheets/sheet1.xml" gives "xl/worksheets/sheet1.xml", and
// "/xl/styles.xml" gives "xl/styles.xml".
std::string resolve_part(std::string_view source_part, std::string_view target) {
    std::vector<std::string> segments;
    const auto add_segments = [&](std::string_view path) {
        std::size_t start = 0;
        while (start <= path.size()) {
            std::size_t slash = path.find('/', start);
            if (slash == std::string_view::npos) {
                slash = path.size();
            }
            const std::string_view segment = path.substr(start, slash - start);
            if (segment == "..") {
                if (!segments.empty()) {
                    segments.pop_back();
                }
            } else if (!segment.empty() && segment != ".") {
                segments.emplace_back(segment);
            }
            start = slash + 1;
        }
    };
    if (target.empty() || target.front() != '/') {
        const std::size_t slash = source_part.rfind('/');
        if (slash != std::string_view::npos) {
            add_segments(source_part.substr(0, slash));
        }
    }
    add_segments(target);
    return text::join(segments, "/");
}

namespace {

// The package's main part, named by its root relationships, else the usual name.
std::string main_part(const ZipPackage& zip, const std::string& usual) {
    if (zip.contains("_rels/.rels")) {
        RelationshipsReader rels;
        zip.parse("_rels/.rels", rels);
        // The first officeDocument relationship, in id order, whose part exists wins; otherwise
        // the usual name must exist.
        for (const auto& [id, rel] : rels.by_id) {
            if (rel.type == "officeDocument") {
                const std::string part = resolve_part("", rel.target);
                if (zip.contains(part)) {
                    return part;
                }
            }
        }
    }
    if (!zip.contains(usual)) {
        throw std::runtime_error(kMissingPart);
    }
    return usual;
}

std::string relationships_of(const std::string& part) {
    const std::size_t slash = part.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : part.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
    // "xl/workbook.xml" → "xl/_rels/workbook.xml.rels"; a top-level "a.xml" → "_rels/a.xml.rels".
    return folder + "_rels/" + file + ".rels";
}

}  // namespace

long long read_docx(const ZipPackage& zip, TextLimiter& out) {
    const std::string part = main_part(zip, "word/document.xml");
    DocxBodyReader body(out);
    zip.parse(part, body);
    body.finish();
    return body.sections();
}

long long read_excel(const ZipPackage& zip, TextLimiter& out, std::size_t text_limit) {
    // The workbook comes first for its sheet list and date system, then its relationships. Styles
    // and shared strings must be complete before any sheet is read; each missing optional part
    // leaves its defaults.
    const std::string workbook_part = main_part(zip, "xl/workbook.xml");
    WorkbookReader workbook;
    zip.parse(workbook_part, workbook);

    RelationshipsReader rels;
    const std::string rels_part = relationships_of(workbook_part);
    if (zip.contains(rels_part)) {
        zip.parse(rels_part, rels);
    }
    // Takes the first relationship of the type in id order, else the usual name.
    auto part_of_type = [&](const std::string& type, const std::string& usual) {
        for (const auto& [id, rel] : rels.by_id) {
            if (rel.type == type) {
                return resolve_part(workbook_part, rel.target);
            }
        }
        return usual;
    };

    std::vector<DateKind> style_kinds;
    const std::string styles_part = part_of_type("styles", "xl/styles.xml");
    if (zip.contains(styles_part)) {
        StylesReader styles;
        zip.parse(styles_part, styles);
        style_kinds = styles.style_kinds();
    }
    const std::size_t limit = piece_limit(text_limit);
    SharedStrings strings;
    const std::string strings_part = part_of_type("sharedStrings", "xl/sharedStrings.xml");
    if (zip.contains(strings_part)) {
        SharedStringsReader reader(strings, limit);
        zip.parse(strings_part, reader);
    }

    // Chart sheets are not worksheets: they neither count nor add lines.
    std::vector<std::pair<std::string, std::string>> worksheets;
    // Sheets keep workbook order; a sheet without a matching worksheet relationship is skipped.
    for (const SheetEntry& sheet : workbook.sheets) {
        const auto rel = rels.by_id.find(sheet.relationship_id);
        if (rel != rels.by_id.end() && rel->second.type == "worksheet") {
            worksheets.emplace_back(sheet.name, resolve_part(workbook_part, rel->second.target));
        }
    }
    SheetGatherer gatherer(out, text_limit);
    for (const auto& [title, part] : worksheets) {
        if (gatherer.done()) {
            break;
        }
        // The title is added before the part is checked, and a listed worksheet whose part is
        // missing fails the whole read.
        gatherer.begin_sheet(title);
        if (!zip.contains(part)) {
            throw std::runtime_error(kMissingPart);
        }
        SheetReader sheet(gatherer, strings, style_kinds, workbook.epoch_1904, limit);
        zip.parse(part, sheet);
    }
    // Counts every listed worksheet, including any that was never read because the text limit was
    // reached first.
    return static_cast<long long>(worksheets.size());
}

}  // namespace qm::document
