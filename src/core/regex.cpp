/*
 * Owns one compiled PCRE2 pattern: the constructor compiles it in UTF mode with Unicode classes
 * plus the requested flags, moves pass the single code pointer along, and search and replace
 * repair invalid UTF-8 first so matching can skip PCRE2's own check.
 */
#include "core/regex.h"

#include <pcre2.h>

#include <stdexcept>

#include <vector>
#include "core/text.h"

namespace qm {

Regex::Regex(std::string_view pattern, std::uint32_t flags) {
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP;
    if (flags & Caseless)
        options |= PCRE2_CASELESS;
    if (flags & Multiline)
        options |= PCRE2_MULTILINE;
    if (flags & DotAll)
        options |= PCRE2_DOTALL;
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                          &error, &offset, nullptr);
    if (code_ == nullptr) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        throw std::invalid_argument(reinterpret_cast<const char*>(message));
    }
    // A failed JIT compile is not an error; matching then runs in the interpreter.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() {
    if (code_) {
        pcre2_code_free(code_);
    }
}

// The source is left null, which the destructor and move assignment skip.
Regex::Regex(Regex&& other) noexcept : code_(other.code_) {
    other.code_ = nullptr;
}

Regex& Regex::operator=(Regex&& other) noexcept {
    if (this != &other) {
        if (code_)
            pcre2_code_free(code_);
        code_ = other.code_;
        other.code_ = nullptr;
    }
    return *this;
}

namespace {
// Match data sized from the pattern's capture groups, freed on every return path.
struct MatchData {
    explicit MatchData(const pcre2_code* code)
        : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
    ~MatchData() { pcre2_match_data_free(data); }
    pcre2_match_data* data;
};
}  // namespace

bool Regex::search(std::string_view input) const {
    // Subjects come from outside (process output, files): bad bytes count as U+FFFD.
    std::string clean;
    std::string_view subject = input;
    if (!text::is_valid_utf8(input)) {
        clean = text::sanitize_utf8(input);
        subject = clean;
    }
    MatchData match(code_);
    // PCRE2_NO_UTF_CHECK relies on the subject being valid UTF-8, which the lines above ensure;
    // any negative result, no match or an error, reads as false.
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                         PCRE2_NO_UTF_CHECK, match.data, nullptr);
    return rc >= 0;
}

std::string Regex::replace(std::string_view input, std::string_view replacement) const {
    std::string clean;
    std::string_view subject = input;
    if (!text::is_valid_utf8(input)) {
        clean = text::sanitize_utf8(input);
        subject = clean;
    }
    // LITERAL keeps "$" in the replacement as plain text; OVERFLOW_LENGTH makes a too-small buffer
    // report the needed size in length instead of only failing.
    const std::uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL |
                                  PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK;
    PCRE2_SIZE length = subject.size() + replacement.size() + 64;
    std::vector<PCRE2_UCHAR> out(length);
    for (int attempt = 0; attempt < 2; ++attempt) {
        length = out.size();
        int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()),
                                  subject.size(), 0, options, nullptr, nullptr,
                                  reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                                  replacement.size(), out.data(), &length);
        if (rc >= 0) {
            return std::string(reinterpret_cast<const char*>(out.data()), length);
        }
        if (rc != PCRE2_ERROR_NOMEMORY) {
            throw std::runtime_error("pattern substitution failed");
        }
        // length now holds the size PCRE2 reported, and the buffer grows to that plus one. E.g.
        // subject "aaa", pattern "a", a 40-byte replacement: the first buffer has 3+40+64 = 107
        // units, too few for the 120 produced, so the second try uses the reported size plus one.
        out.resize(length + 1);
    }
    throw std::runtime_error("pattern substitution failed");
}

}  // namespace qm
