/*
 * UTF-8 helpers built around one decoder, decode_one, which every walking function calls to step
 * one code point at a time. Because of that, validation, U+FFFD replacement, counting, cutting,
 * trimming and splitting all agree on where each code point begins and ends. The decoder always
 * advances at least one byte, so invalid input never stalls a walk. Callers either reject such
 * input (is_valid_utf8), replace it (sanitize_utf8, to_u32) or treat it as non-space content (the
 * trims and split_whitespace). The remaining helpers work on plain bytes or ASCII only.
 */
#include "core/text.h"

namespace qm::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `i`; on an invalid sequence returns U+FFFD and advances over
// its maximal valid prefix (at least one byte), as decoders that replace errors do.
char32_t decode_one(std::string_view s, std::size_t& i, bool& valid) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    valid = true;
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int length = 0;
    char32_t cp = 0;
    // The first continuation byte gets a narrower range after some lead bytes: after E0 it must be
    // A0–BF (no overlong 3-byte forms), after ED 80–9F (no surrogates), after F0 90–BF (no
    // overlong 4-byte forms), and after F4 80–8F (nothing above U+10FFFF).
    unsigned char lower = 0x80, upper = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lower = 0xA0;
        if (b0 == 0xED)
            upper = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lower = 0x90;
        if (b0 == 0xF4)
            upper = 0x8F;
    } else {
        valid = false;
        ++i;
        return kReplacement;
    }
    std::size_t k = i + 1;
    // Each continuation byte adds six bits. For E2 82 AC, cp starts at 0x02, becomes 0x82, then
    // 0x20AC.
    for (int n = 1; n < length; ++n, ++k) {
        if (k >= s.size()) {
            valid = false;
            // On truncation i jumps to the end, so the whole dangling prefix becomes one U+FFFD.
            i = k;
            return kReplacement;
        }
        const unsigned char b = byte(k);
        const unsigned char lo = n == 1 ? lower : 0x80;
        const unsigned char hi = n == 1 ? upper : 0xBF;
        if (b < lo || b > hi) {
            valid = false;
            // The offending byte is left unconsumed so it starts the next decode: E2 41 yields
            // U+FFFD and then 'A'.
            i = k;
            return kReplacement;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i = k;
    return cp;
}

}  // namespace

// The encoded length is chosen by magnitude alone, so 0x20AC gives the three bytes E2 82 AC. The
// caller must pass a code point that is meant to be encoded.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    bool valid = true;
    while (i < s.size()) {
        decode_one(s, i, valid);
        if (!valid) {
            return false;
        }
    }
    return true;
}

// Valid sequences are copied byte for byte. Each invalid maximal prefix becomes the three bytes of
// U+FFFD, so one stray byte grows to three.
std::string sanitize_utf8(std::string_view s) {
    // Fast path: most output is clean.
    if (is_valid_utf8(s)) {
        return std::string(s);
    }
    std::string out;
    out.reserve(s.size() + 8);
    std::size_t i = 0;
    bool valid = true;
    while (i < s.size()) {
        const std::size_t start = i;
        char32_t cp = decode_one(s, i, valid);
        if (valid) {
            out.append(s.substr(start, i - start));
        } else {
            append_utf8(out, cp);
        }
    }
    return out;
}

// Exactly one char32_t is produced per decode, so the byte length reserved is an upper bound.
std::u32string to_u32(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    std::size_t i = 0;
    bool valid = true;
    while (i < s.size()) {
        out.push_back(decode_one(s, i, valid));
    }
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) {
        append_utf8(out, cp);
    }
    return out;
}

// An invalid sequence counts as one code point, the same as the single U+FFFD that to_u32 makes of
// it.
std::size_t code_point_count(std::string_view s) {
    std::size_t count = 0;
    std::size_t i = 0;
    bool valid = true;
    while (i < s.size()) {
        decode_one(s, i, valid);
        ++count;
    }
    return count;
}

// Returns a byte prefix that ends on a decode boundary, so a valid multi-byte character is never
// split. A count of 0 gives an empty string.
std::string first_code_points(std::string_view s, std::size_t count) {
    std::size_t i = 0;
    bool valid = true;
    for (std::size_t n = 0; n < count && i < s.size(); ++n) {
        decode_one(s, i, valid);
    }
    return std::string(s.substr(0, i));
}

// Decodes twice: once to count, then again to skip the first total − count code points. For
// "héllo" with count 3, total is 5, two are skipped, and the result is "llo".
std::string last_code_points(std::string_view s, std::size_t count) {
    const std::size_t total = code_point_count(s);
    if (total <= count) {
        return std::string(s);
    }
    std::size_t i = 0;
    bool valid = true;
    for (std::size_t n = 0; n < total - count; ++n) {
        decode_one(s, i, valid);
    }
    return std::string(s.substr(i));
}

// Beyond tab through carriage return and the space, 0x1C–0x1F also count as space, along with the
// listed Unicode blanks and line separators.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim_left(std::string_view s) {
    std::size_t i = 0;
    bool valid = true;
    while (i < s.size()) {
        std::size_t next = i;
        // An invalid byte ends the trim, as non-space content would.
        if (!is_space(decode_one(s, next, valid)) || !valid) {
            break;
        }
        i = next;
    }
    return std::string(s.substr(i));
}

// A single forward pass records the end of the last code point that is not space. Text that is all
// space gives an empty string.
std::string trim_right(std::string_view s) {
    std::size_t i = 0;
    std::size_t keep = 0;  // end of the last non-space code point
    bool valid = true;
    while (i < s.size()) {
        char32_t cp = decode_one(s, i, valid);
        if (!valid || !is_space(cp)) {
            keep = i;
        }
    }
    return std::string(s.substr(0, keep));
}

std::string trim(std::string_view s) {
    return trim_right(trim_left(s));
}

std::vector<std::string> split_whitespace(std::string_view s) {
    std::vector<std::string> pieces;
    std::size_t i = 0;
    std::size_t piece_start = std::string_view::npos;
    bool valid = true;
    while (i < s.size()) {
        const std::size_t start = i;
        char32_t cp = decode_one(s, i, valid);
        // Invalid bytes are never separators; they stay inside the piece around them.
        const bool space = valid && is_space(cp);
        if (space && piece_start != std::string_view::npos) {
            pieces.emplace_back(s.substr(piece_start, start - piece_start));
            piece_start = std::string_view::npos;
        } else if (!space && piece_start == std::string_view::npos) {
            piece_start = start;
        }
    }
    if (piece_start != std::string_view::npos) {
        pieces.emplace_back(s.substr(piece_start));
    }
    return pieces;
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
            out.append(separator);
        }
        out.append(pieces[i]);
    }
    return out;
}

std::string to_lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// An empty `from` would match at the same position forever, so the text is returned unchanged.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) {
        return std::string(text);
    }
    std::string out;
    std::size_t pos = 0;
    // Matches are found left to right and never overlap: replacing "aa" with "b" in "aaa" gives
    // "ba".
    for (;;) {
        std::size_t hit = text.find(from, pos);
        if (hit == std::string_view::npos) {
            out.append(text.substr(pos));
            return out;
        }
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

}  // namespace qm::text
