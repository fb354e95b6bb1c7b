/*
 * Implements TextLimiter, which cleans text as it streams in and counts the code points it keeps,
 * so readers can stop once the output is past the limit. append(string_view) splits UTF-8 into
 * code points for append(char32_t). That method folds CR LF into one break, drops NULs, and holds
 * white space back until a non-space code point arrives. Held white space still pending at the end
 * is never emitted, which removes trailing blanks. result() skips the leading white space and,
 * above the limit, cuts the text and adds the omission note.
 */
#include "core/document_reader/text_limiter.h"

#include "core/text.h"

namespace qm::document {

namespace {
constexpr std::string_view kOmissionNote = "\n\n（后面的内容较长，已暂时省略）";
}

bool is_line_boundary(char32_t c) {
    return c == U'\n' || c == U'\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D ||
           c == 0x1E || c == 0x85 || c == 0x2028 || c == 0x2029;
}

TextLimiter::TextLimiter(std::size_t limit) : limit_(limit) {}

void TextLimiter::append(std::string_view utf8) {
    std::size_t i = 0;
    while (i < utf8.size() && !full()) {
        // Plain ASCII letters are by far the most common; skip the decoder for them.
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte < 0x80) {
            append(static_cast<char32_t>(byte));
            ++i;
            continue;
        }
        // The lead byte and its continuation bytes form exactly one code point, so to_u32 always
        // receives a complete sequence.
        std::size_t end = i + 1;
        while (end < utf8.size() && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) {
            ++end;
        }
        for (char32_t c : text::to_u32(utf8.substr(i, end - i))) {
            append(c);
        }
        i = end;
    }
}

void TextLimiter::append(char32_t c) {
    if (full() || c == 0) {
        return;
    }
    // CR already counted as a break, so the LF right after it is dropped; a CR followed by any
    // other code point, or a lone LF, still counts.
    const bool crlf = after_cr_ && c == U'\n';
    after_cr_ = c == U'\r';
    if (crlf) {
        return;
    }
    // A held part longer than the limit already decides the result if text follows it, so
    // capping it changes nothing.
    const std::size_t cap = limit_ + 1;
    if (is_line_boundary(c)) {
        // Blanks before a line boundary are dropped, which strips the trailing white space of each
        // line.
        pending_blanks_.clear();
        if (pending_breaks_ < cap) {
            ++pending_breaks_;
        }
        return;
    }
    if (text::is_space(c)) {
        if (pending_blanks_.size() < cap) {
            pending_blanks_.push_back(c);
        }
        return;
    }
    // If only leading white space has been emitted so far, the breaks and blanks flushed now are
    // leading too, so lead_ moves past them. For "  a", lead_ becomes 2 and kept_ becomes 3.
    const bool leading = kept_ == lead_;
    for (std::size_t n = 0; n < pending_breaks_; ++n) {
        emit(U'\n');
    }
    for (char32_t blank : pending_blanks_) {
        emit(blank);
    }
    if (leading) {
        lead_ = kept_;
    }
    pending_breaks_ = 0;
    pending_blanks_.clear();
    emit(c);
}

void TextLimiter::emit(char32_t c) {
    text::append_utf8(out_, c);
    ++kept_;
}

std::string TextLimiter::result() const {
    std::size_t start = 0;
    // lead_ counts code points, so each step skips a lead byte and then its continuation bytes.
    for (std::size_t n = 0; n < lead_; ++n) {
        // Whole code points: leading white space may be multi-byte (U+3000).
        ++start;
        while (start < out_.size() && (static_cast<unsigned char>(out_[start]) & 0xC0) == 0x80) {
            ++start;
        }
    }
    const std::string_view text = std::string_view(out_).substr(start);
    if (kept_ - lead_ <= limit_) {
        return std::string(text);
    }
    // With limit 3 and kept text "ab cd", the first three code points "ab " are trimmed to "ab"
    // before the note is added.
    std::string cut = text::trim_right(text::first_code_points(text, limit_));
    cut.append(kOmissionNote);
    return cut;
}

std::string limit_text(std::string_view utf8, std::size_t limit) {
    TextLimiter limiter(limit);
    limiter.append(text::sanitize_utf8(utf8));
    return limiter.result();
}

}  // namespace qm::document
