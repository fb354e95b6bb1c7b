#pragma once

// A compiled PCRE2 pattern in UTF mode with Unicode character classes.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace qm {

class Regex {
  public:
    enum Flags : std::uint32_t {
        None = 0,
        Caseless = 1u << 0,
        Multiline = 1u << 1,
        DotAll = 1u << 2,
    };

    // Throws std::invalid_argument for a pattern that does not compile.
    explicit Regex(std::string_view pattern, std::uint32_t flags = None);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    bool search(std::string_view subject) const;

    // Every non-overlapping match, from the start onward, replaced by `replacement` taken
    // literally.
    std::string replace(std::string_view subject, std::string_view replacement) const;

  private:
    pcre2_real_code_8* code_ = nullptr;
};

}  // namespace qm
