#pragma once

// UTF-8 text helpers. Lengths and cuts count Unicode code points, never bytes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::text {

bool is_valid_utf8(std::string_view bytes);

// Bytes as UTF-8 with every undecodable sequence replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

std::size_t code_point_count(std::string_view utf8);

// The first `count` code points.
std::string first_code_points(std::string_view utf8, std::size_t count);

// The last `count` code points.
std::string last_code_points(std::string_view utf8, std::size_t count);

// Decodes valid UTF-8 into code points (invalid bytes become U+FFFD).
std::u32string to_u32(std::string_view utf8);
std::string to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t code_point);

// White space as Unicode defines it (blanks, line breaks, ideographic space, ...).
bool is_space(char32_t code_point);

std::string trim(std::string_view utf8);
std::string trim_left(std::string_view utf8);
std::string trim_right(std::string_view utf8);

// Pieces between runs of white space; no empty pieces.
std::vector<std::string> split_whitespace(std::string_view utf8);

std::string join(const std::vector<std::string>& pieces, std::string_view separator);

std::string to_lower_ascii(std::string_view text);

std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

bool contains(std::string_view text, std::string_view part);

}  // namespace qm::text
