#pragma once

// Turns one local file into plain text for a task's prompt: text files, PDF, Word, Excel and
// images (OCR). Bounded in what it accepts (size, kinds) and what it returns (text length).

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace qm {

inline constexpr std::uintmax_t MAX_FILE_SIZE = 31457280;  // 30 MiB, inclusive
inline constexpr std::size_t MAX_TEXT_LENGTH = 120000;     // code points, before the note

struct DocumentReadResult {
    std::string path;  // absolute, home expanded, links resolved (UTF-8)
    std::string kind;  // "文字文件", "PDF 文档", "Word 文档", "Excel 表格", "图片文字"
    std::string text;  // cleaned and bounded; never empty
    long long characters = 0;
    long long sections = 1;

    nlohmann::ordered_json as_dict() const;
};

// Blocking; safe on any thread. Failures are std::runtime_error (std::invalid_argument for a
// missing file, a too large one or an unsupported kind) carrying the user's sentence.
DocumentReadResult read_document(const std::string& path);
DocumentReadResult read_document(const std::filesystem::path& path);

}  // namespace qm
