#pragma once

// The document reader's cleaning and bounding, fed in pieces. Readers stream a document into
// it and stop as soon as more text could no longer change the result, so a huge or
// decompression-bomb document costs about what a document at the limit costs.

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::document {

// Line boundaries as the text splits them: LF, CR, CR LF, VT, FF, FS, GS, RS, NEL, LS, PS.
bool is_line_boundary(char32_t code_point);

class TextLimiter {
  public:
    explicit TextLimiter(std::size_t limit);

    // Appends valid UTF-8 (pieces may split anywhere between code points).
    void append(std::string_view utf8);
    void append(char32_t code_point);

    std::size_t limit() const { return limit_; }

    // True once the result is decided: more text would not change it.
    bool full() const { return kept_ - lead_ > limit_; }

    // True once any code point other than white space and NUL was appended.
    bool has_text() const { return kept_ > lead_; }

    // The cleaned text: NULs removed, trailing white space of each line removed, lines joined
    // with "\n", white space removed at both ends; above the limit, its first `limit` code
    // points with trailing white space removed and the omission note.
    std::string result() const;

    // What was kept, leading white space included, for appending this stream to another.
    const std::string& kept() const { return out_; }

  private:
    void emit(char32_t code_point);

    std::size_t limit_;
    std::string out_;       // cleaned text so far, leading white space included
    std::size_t kept_ = 0;  // code points in out_
    std::size_t lead_ = 0;  // leading white-space code points in out_
    // White space seen since the last other code point: only what can still reach the
    // result is held (a line boundary drops the blanks before it; each part is capped).
    std::size_t pending_breaks_ = 0;
    std::u32string pending_blanks_;
    bool after_cr_ = false;
};

// `_limit_text` on a whole text.
std::string limit_text(std::string_view utf8, std::size_t limit);

}  // namespace qm::document
