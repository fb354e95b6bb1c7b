/*
 * Edits a TOML document as text, so that everything it does not touch keeps its bytes, comments
 * and layout. The constructor accepts a text only if both toml++ and Scanner can read it; Scanner
 * walks the document line by line into Items that record byte ranges, key paths and each pair's
 * enclosing header. Each edit rescans the current text. It then either replaces one value range in
 * place, or removes every definition under a path with remove_definitions and inserts fresh lines.
 * Those lines go after the root pairs, at an old header's place, or at the end. New lines use the
 * document's own line ending, with keys written through key_text and values through toml_quote.
 */
#include "core/toml_editor.h"

#include <algorithm>
#include <optional>

#include <toml++/toml.h>

#include "core/text.h"

namespace qm {
namespace {

using Path = std::vector<std::string>;

enum class Kind { Blank, Comment, KeyValue, Table, ArrayTable };

// One line-level statement of the document. Key/value pairs and headers always own whole
// lines in TOML, so every edit works on whole items.
struct Item {
    Kind kind = Kind::Blank;
    // The items from one scan tile the text: each item starts where the previous one ended, and
    // leading blanks belong to the item.
    std::size_t start = 0;  // first byte of its first line
    std::size_t end = 0;    // just after the terminator of its last line (or the text's end)
    // For a header [a.b] this is {"a","b"}; for `x.y = 1` under [a], key is {"x","y"} and table is
    // {"a"}.
    Path key;               // header path, or the key path of a pair
    Path table;             // the pair's enclosing header path (empty at top level)
    // The byte range of the value text alone, without the blanks or comment that follow it, so a
    // value can be swapped in place.
    std::size_t value_start = 0;
    std::size_t value_end = 0;

    bool is_header() const { return kind == Kind::Table || kind == Kind::ArrayTable; }
    // Table {"a"} plus key {"x","y"} gives {"a","x","y"}, the path the pair actually defines.
    Path full_path() const {
        Path path = table;
        path.insert(path.end(), key.begin(), key.end());
        return path;
    }
};

// A member's byte range runs from its key to the end of its value and excludes the comma, so
// members can be copied out and joined again.
struct InlineMember {
    Path key;
    std::size_t start = 0;
    std::size_t end = 0;
};

// Something the walker did not expect; the document was valid, so this is a layout we do not
// know how to edit.
class Unsupported : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Compares whole key parts, so {"a"} is a prefix of {"a","b"} but not of {"ab"}, and every path
// starts with itself.
bool starts_with(const Path& path, const Path& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// A key is written bare when it is made only of letters, digits, '_' and '-'. Anything else, the
// empty key included, is written as a basic string.
std::string key_text(const std::string& key) {
    if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char)) {
        return key;
    }
    return toml_quote(key);
}

// Walks a document that toml++ has accepted, recording where each statement lies.
class Scanner {
  public:
    // Only a reference to the text is kept, so the text must outlive the scanner. The start offset
    // lets inline_members begin at a value inside the text.
    explicit Scanner(const std::string& s, std::size_t p = 0) : s_(s), p_(p) {}

    std::vector<Item> scan() {
        std::vector<Item> items;
        // A leading byte order mark is stepped over and belongs to no item.
        if (s_.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            p_ = 3;
        }
        Path table;
        while (p_ < s_.size()) {
            Item item;
            item.start = p_;
            skip_blanks();
            if (at_eol()) {
                item.kind = Kind::Blank;
                consume_eol();
            } else if (peek() == '#') {
                item.kind = Kind::Comment;
                skip_comment();
                consume_eol();
            } else if (peek() == '[') {
                const bool array = peek(1) == '[';
                p_ += array ? 2 : 1;
                item.kind = array ? Kind::ArrayTable : Kind::Table;
                item.key = parse_key();
                skip_blanks();
                expect(array ? "]]" : "]");
                finish_line();
                // Every later pair records this header as its table until the next header appears.
                table = item.key;
            } else {
                item.kind = Kind::KeyValue;
                item.key = parse_key();
                item.table = table;
                skip_blanks();
                expect("=");
                skip_blanks();
                item.value_start = p_;
                skip_value(nullptr);
                item.value_end = p_;
                finish_line();
            }
            item.end = p_;
            items.push_back(std::move(item));
        }
        return items;
    }

    // The members of the inline table that starts at the scanner's position.
    std::vector<InlineMember> inline_members() {
        std::vector<InlineMember> members;
        if (peek() != '{')
            throw Unsupported("inline table expected");
        skip_value(&members);
        return members;
    }

  private:
    // Reading past the end yields '\0', so the lookaheads never index out of range.
    char peek(std::size_t ahead = 0) const {
        return p_ + ahead < s_.size() ? s_[p_ + ahead] : '\0';
    }
    bool at_end() const { return p_ >= s_.size(); }
    // A lone '\r' does not end a line; only "\n" or "\r\n" does.
    bool at_eol() const {
        return at_end() || peek() == '\n' || (peek() == '\r' && peek(1) == '\n');
    }
    void consume_eol() {
        if (peek() == '\r')
            ++p_;
        if (peek() == '\n')
            ++p_;
    }
    void skip_blanks() {
        while (peek() == ' ' || peek() == '\t')
            ++p_;
    }
    void skip_comment() {
        if (peek() != '#')
            return;
        while (!at_eol())
            ++p_;
    }
    // Used inside arrays and inline tables, whose contents may span lines and carry comments.
    void skip_blanks_lines_comments() {
        for (;;) {
            skip_blanks();
            if (peek() == '#') {
                skip_comment();
            } else if (!at_end() && at_eol()) {
                consume_eol();
            } else {
                return;
            }
        }
    }
    // After a statement only blanks and a comment may remain on its line.
    void finish_line() {
        skip_blanks();
        skip_comment();
        if (!at_eol())
            throw Unsupported("end of line expected");
        consume_eol();
    }
    void expect(std::string_view token) {
        if (s_.compare(p_, token.size(), token) != 0) {
            throw Unsupported("unexpected text in TOML");
        }
        p_ += token.size();
    }

    // Blanks around dots are allowed and each part may be quoted, so `a . "b.c"` gives
    // {"a","b.c"}.
    Path parse_key() {
        Path path;
        for (;;) {
            skip_blanks();
            path.push_back(parse_key_part());
            skip_blanks();
            if (peek() != '.')
                return path;
            ++p_;
        }
    }

    std::string parse_key_part() {
        if (peek() == '"')
            return parse_basic_string();
        // Literal keys have no escapes and are taken between the quotes exactly as written.
        if (peek() == '\'') {
            const std::size_t close = s_.find('\'', p_ + 1);
            if (close == std::string::npos)
                throw Unsupported("unterminated key");
            std::string key = s_.substr(p_ + 1, close - p_ - 1);
            p_ = close + 1;
            return key;
        }
        const std::size_t begin = p_;
        while (!at_end() && is_bare_key_char(peek()))
            ++p_;
        if (p_ == begin)
            throw Unsupported("key expected");
        return s_.substr(begin, p_ - begin);
    }

    // A one-line basic string, decoded.
    std::string parse_basic_string() {
        ++p_;
        std::string out;
        while (!at_end() && peek() != '"') {
            if (peek() != '\\') {
                out += s_[p_++];
                continue;
            }
            const char e = peek(1);
            p_ += 2;
            switch (e) {
                case 'b':
                    out += '\b';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 'e':
                    out += '\x1b';
                    break;
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case 'x':
                case 'u':
                case 'U': {
                    // A bad hex digit makes std::stoul throw, and a substr start past the end
                    // throws std::out_of_range. scan() turns both into Unsupported.
                    const std::size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                    const std::string hex = s_.substr(p_, digits);
                    p_ += digits;
                    text::append_utf8(out, static_cast<char32_t>(std::stoul(hex, nullptr, 16)));
                    break;
                }
                default:
                    throw Unsupported("unknown escape");
            }
        }
        if (at_end())
            throw Unsupported("unterminated string");
        ++p_;
        return out;
    }

    // Backslashes in basic strings skip the next byte, so an escaped quote never closes the
    // string; literal strings have no escapes. A triple-quoted string may span lines, while a
    // single-line string must close before the newline.
    void skip_string() {
        const char quote = peek();
        const bool basic = quote == '"';
        const std::string triple(3, quote);
        if (s_.compare(p_, 3, triple) == 0) {
            p_ += 3;
            for (;;) {
                if (at_end())
                    throw Unsupported("unterminated string");
                if (basic && peek() == '\\') {
                    p_ += 2;
                    continue;
                }
                if (s_.compare(p_, 3, triple) == 0) {
                    // Up to two quotes right before the closing ones belong to the content.
                    std::size_t run = 0;
                    // A run of five quotes is content "" followed by the closing """, and all five
                    // are consumed.
                    while (peek(run) == quote && run < 5)
                        ++run;
                    p_ += run;
                    return;
                }
                ++p_;
            }
        }
        ++p_;
        for (;;) {
            if (at_end() || peek() == '\n')
                throw Unsupported("unterminated string");
            if (basic && peek() == '\\') {
                p_ += 2;
                continue;
            }
            if (peek() == quote) {
                ++p_;
                return;
            }
            ++p_;
        }
    }

    // Recurses into array elements and inline table values. Only this level's inline members are
    // collected, because nested calls pass nullptr.
    void skip_value(std::vector<InlineMember>* members) {
        const char c = peek();
        if (c == '"' || c == '\'') {
            skip_string();
        } else if (c == '[') {
            ++p_;
            for (;;) {
                skip_blanks_lines_comments();
                if (peek() == ']')
                    break;
                skip_value(nullptr);
                skip_blanks_lines_comments();
                if (peek() == ',') {
                    ++p_;
                    continue;
                }
                if (peek() != ']')
                    throw Unsupported("array not closed");
            }
            ++p_;
        } else if (c == '{') {
            ++p_;
            for (;;) {
                skip_blanks_lines_comments();
                if (peek() == '}')
                    break;
                InlineMember member;
                member.start = p_;
                member.key = parse_key();
                skip_blanks();
                expect("=");
                skip_blanks();
                skip_value(nullptr);
                member.end = p_;
                if (members)
                    members->push_back(std::move(member));
                skip_blanks_lines_comments();
                if (peek() == ',') {
                    ++p_;
                    continue;
                }
                if (peek() != '}')
                    throw Unsupported("inline table not closed");
            }
            ++p_;
        } else {
            // A bare number, boolean or date runs until a blank, a line end, a separator, a
            // closing bracket or brace, or a '#'.
            const std::size_t begin = p_;
            const auto scalar_end = [this] {
                while (!at_end()) {
                    const char d = peek();
                    if (d == ' ' || d == '\t' || d == '\r' || d == '\n' || d == ',' || d == ']' ||
                        d == '}' || d == '#') {
                        return;
                    }
                    ++p_;
                }
            };
            scalar_end();
            // A date followed by a blank and a time is one value: 1979-05-27 07:32:00.
            if (p_ - begin == 10 && s_[begin + 4] == '-' && s_[begin + 7] == '-' && peek() == ' ' &&
                is_digit(peek(1)) && is_digit(peek(2)) && peek(3) == ':') {
                ++p_;
                scalar_end();
            }
            if (p_ == begin)
                throw Unsupported("value expected");
        }
    }

    const std::string& s_;
    std::size_t p_;
};

// Scanner's index and conversion errors are reported as Unsupported, the single error type the
// editor handles.
std::vector<Item> scan(const std::string& text) {
    try {
        return Scanner(text).scan();
    } catch (const std::out_of_range&) {
        throw Unsupported("unexpected end of TOML");
    } catch (const std::invalid_argument&) {
        throw Unsupported("bad escape in TOML");
    }
}

bool ends_with_newline(const std::string& text) {
    return !text.empty() && text.back() == '\n';
}

// The end of a header's section for removal: its last key/value pair, so that comments and
// blank lines that lead into the next section stay with it.
std::size_t section_end(const std::vector<Item>& items, std::size_t header) {
    // For [a] followed by x = 1, a blank line, a comment and [b], the end falls after the x = 1
    // line, leaving the blank line and comment in place.
    std::size_t end = items[header].end;
    for (std::size_t i = header + 1; i < items.size() && !items[i].is_header(); ++i) {
        if (items[i].kind == Kind::KeyValue)
            end = items[i].end;
    }
    return end;
}

struct Removal {
    std::size_t start;
    std::size_t end;
};

// Removes every statement and table section that defines `prefix` or anything below it.
// With `keep_place`, returns where a plain [prefix] header stood (in the new text), if there
// was one, for its replacement to go there.
std::optional<std::size_t> remove_definitions(std::string& text, const Path& prefix,
                                              bool keep_place) {
    // Rescans the current text, so the offsets are only valid for the text as it is on entry.
    const std::vector<Item> items = scan(text);
    std::vector<Removal> removals;
    std::optional<std::size_t> header_at;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& item = items[i];
        // A header at or below the prefix removes its section, from the header through its last
        // pair.
        if (item.is_header() && starts_with(item.key, prefix)) {
            Removal removal{item.start, section_end(items, i)};
            // Only the first plain [prefix] header keeps its place, and only when keep_place is
            // set. Its removal is not widened, so the replacement block can take exactly its spot.
            const bool exact = keep_place && item.kind == Kind::Table && item.key == prefix;
            if (exact && !header_at) {
                header_at = item.start;
            } else {
                // A section dropped from between blank lines takes one of them along.
                std::size_t next = i + 1;
                while (next < items.size() && items[next].start < removal.end)
                    ++next;
                const bool blank_before = i == 0 || items[i - 1].kind == Kind::Blank;
                if (blank_before && next < items.size() && items[next].kind == Kind::Blank) {
                    removal.end = items[next].end;
                }
            }
            removals.push_back(removal);
        } else if (item.kind == Kind::KeyValue && starts_with(item.full_path(), prefix)) {
            removals.push_back({item.start, item.end});
        }
    }
    // Pairs inside removed sections produce overlapping ranges, and touching ranges merge too.
    // Erasing from the back keeps the earlier offsets valid.
    std::sort(removals.begin(), removals.end(),
              [](const Removal& a, const Removal& b) { return a.start < b.start; });
    std::vector<Removal> merged;
    for (const Removal& r : removals) {
        if (!merged.empty() && r.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }
    // The header's own removal may have merged with a sub-table's just before it: only the
    // part ahead of the header moves it.
    std::size_t shift = 0;
    // For removals [10,30) and [40,80) with the header at 50, shift is 20 + 10 = 30. The header
    // lands at 20, where its merged removal starts in the new text.
    for (const Removal& r : merged) {
        if (header_at && r.start < *header_at)
            shift += std::min(r.end, *header_at) - r.start;
    }
    for (auto r = merged.rbegin(); r != merged.rend(); ++r) {
        text.erase(r->start, r->end - r->start);
    }
    if (header_at)
        *header_at -= shift;
    return header_at;
}

// A root pair must come before any header, or it would belong to that table. The line goes after
// the last root pair if there is one, otherwise ahead of the first header, otherwise at the end.
void insert_root_statement(std::string& text, const std::string& line, const std::string& eol) {
    const std::vector<Item> items = scan(text);
    std::size_t first_header = items.size();
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].is_header()) {
            first_header = i;
            break;
        }
    }
    std::optional<std::size_t> last_pair;
    for (std::size_t i = 0; i < first_header; ++i) {
        if (items[i].kind == Kind::KeyValue)
            last_pair = i;
    }
    if (last_pair) {
        const std::size_t at = items[*last_pair].end;
        // When the last root pair ends the text without a line break, one is added before the new
        // line.
        const bool needs_break = at == text.size() && !ends_with_newline(text);
        text.insert(at, (needs_break ? eol : "") + line + eol);
        return;
    }
    if (first_header < items.size()) {
        // Ahead of the first table and the comment lines that introduce it, reusing the
        // blank lines before them as the separator.
        std::size_t i = first_header;
        // Backs up over the comment lines directly above the first header, then over any blank
        // lines above them. For "# t\n[a]\n" there are no blanks, so an extra line ending is added
        // and the result is `k = "v"\n\n# t\n[a]\n`.
        while (i > 0 && items[i - 1].kind == Kind::Comment)
            --i;
        std::size_t j = i;
        while (j > 0 && items[j - 1].kind == Kind::Blank)
            --j;
        text.insert(items[j].start, line + eol + (j == i ? eol : ""));
        return;
    }
    // Reached when the text holds no pairs and no headers, only blanks and comments, or nothing at
    // all.
    if (!text.empty() && !ends_with_newline(text))
        text += eol;
    text += line + eol;
}

}  // namespace

std::string toml_quote(const std::string& value) {
    std::string out = "\"";
    for (const char c : value) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                    static const char* hex = "0123456789ABCDEF";
                    out += "\\u00";
                    out += hex[(c >> 4) & 15];
                    out += hex[c & 15];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

// Invalid TOML fails with toml++'s description. Valid TOML that Scanner cannot walk also fails
// here, so both reach the caller as TomlSyntaxError before any edit is made.
TomlEditor::TomlEditor(std::string text) : text_(std::move(text)) {
    try {
        (void)toml::parse(text_);
    } catch (const toml::parse_error& error) {
        throw TomlSyntaxError(std::string(error.description()));
    }
    // Any CRLF makes our lines CRLF. Deciding by the first line alone let a second apply
    // rewrite our table when that line was the one the first apply replaced.
    eol_ = text_.find("\r\n") != std::string::npos ? "\r\n" : "\n";
    try {
        (void)scan(text_);
    } catch (const Unsupported& error) {
        throw TomlSyntaxError(error.what());
    }
}

// Counts every item that defines the key or anything beneath it: headers [key] or [key.x], and
// pairs whose full path starts with key. Only a single plain root `key = ...` is edited in place,
// which keeps its trailing comment. Anything else, such as `key.first = "a"`, is removed and one
// `key = "value"` line is inserted among the root pairs.
void TomlEditor::set_root_string(const std::string& key, const std::string& value) {
    std::vector<Item> items = scan(text_);
    const Path path{key};
    const Item* plain = nullptr;
    std::size_t definitions = 0;
    for (const Item& item : items) {
        const bool defines =
            item.is_header() ? starts_with(item.key, path)
                             : item.kind == Kind::KeyValue && starts_with(item.full_path(), path);
        if (!defines)
            continue;
        ++definitions;
        if (item.kind == Kind::KeyValue && item.table.empty() && item.key == path)
            plain = &item;
    }
    if (plain && definitions == 1) {
        text_.replace(plain->value_start, plain->value_end - plain->value_start, toml_quote(value));
        return;
    }
    remove_definitions(text_, path, false);
    insert_root_statement(text_, key_text(key) + " = " + toml_quote(value), eol_);
}

// Makes parent.name a table holding exactly the given string members. A parent that exists but is
// not a table (tools = 1) is removed first. An inline parent table is rewritten from inside.
// Otherwise a [parent.name] block replaces every earlier definition of parent.name.
void TomlEditor::replace_table(const std::string& parent, const std::string& name,
                               const Members& members) {
    const toml::table document = toml::parse(text_);
    const toml::node* existing = document.get(parent);
    if (existing && !existing->is_table()) {
        remove_definitions(text_, {parent}, false);
        existing = nullptr;
    }
    if (existing && existing->as_table()->is_inline()) {
        // An inline table cannot be extended by a header: the member goes inside it.
        for (const Item& item : scan(text_)) {
            // Only a root `parent = { ... }` pair is rewritten here. If none is found, the code
            // falls through to writing a header block.
            if (item.kind != Kind::KeyValue || !item.table.empty() || item.key != Path{parent}) {
                continue;
            }
            Scanner inner(text_, item.value_start);
            std::vector<std::string> parts;
            for (const InlineMember& member : inner.inline_members()) {
                // Members whose first key part is name are dropped, dotted ones included, and the
                // new member is appended last while the others keep their source text. With name
                // "b", `{ a = 1, b.c = 2 }` becomes `{ a = 1, b = { k = "v" } }`.
                if (member.key.front() != name) {
                    parts.push_back(text_.substr(member.start, member.end - member.start));
                }
            }
            std::vector<std::string> fields;
            for (const auto& [key, value] : members) {
                fields.push_back(key_text(key) + " = " + toml_quote(value));
            }
            parts.push_back(key_text(name) + " = { " + text::join(fields, ", ") + " }");
            text_.replace(item.value_start, item.value_end - item.value_start,
                          "{ " + text::join(parts, ", ") + " }");
            return;
        }
    }
    // The header and each member line end in eol_, and members are written in the order the
    // container iterates them.
    std::string block = "[" + key_text(parent) + "." + key_text(name) + "]" + eol_;
    for (const auto& [key, value] : members) {
        block += key_text(key) + " = " + toml_quote(value) + eol_;
    }
    // A position comes back only when a plain [parent.name] header existed. The block then takes
    // that header's place, and whatever followed its section stays after the block.
    if (const auto at = remove_definitions(text_, {parent, name}, true)) {
        text_.insert(*at, block);
        return;
    }
    // Appending: the text is first given a final line break, then one blank line separates the
    // block unless the text already ends in an empty line or holds only white space. So "a = 1"
    // becomes "a = 1\n\n[p.n]\n…".
    if (!text_.empty()) {
        if (!ends_with_newline(text_))
            text_ += eol_;
        const bool blank_last =
            text_.size() >= 2 * eol_.size() &&
            text_.compare(text_.size() - 2 * eol_.size(), 2 * eol_.size(), eol_ + eol_) == 0;
        const bool only_bom_or_blank = text::trim(text_).empty() || text_ == "\xEF\xBB\xBF";
        if (!blank_last && !only_bom_or_blank)
            text_ += eol_;
    }
    text_ += block;
}

}  // namespace qm
