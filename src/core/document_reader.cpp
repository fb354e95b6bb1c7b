#include "core/document_reader.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "core/document_reader/readers.h"
#include "core/local_path.h"
#include "core/reader_module.h"
#include "core/text.h"
#include "platform/file_reader.h"
#include "platform/utf8_path.h"

namespace qm {

namespace fs = std::filesystem;

namespace {

enum class Reader { text, pdf, word, excel, image };

struct Kind {
    const char* extension;
    Reader reader;
};

constexpr Kind kKinds[] = {
    {".txt", Reader::text},   {".md", Reader::text},    {".csv", Reader::text},
    {".json", Reader::text},  {".log", Reader::text},   {".htm", Reader::text},
    {".html", Reader::text},  {".pdf", Reader::pdf},    {".docx", Reader::word},
    {".xlsx", Reader::excel}, {".xlsm", Reader::excel}, {".png", Reader::image},
    {".jpg", Reader::image},  {".jpeg", Reader::image}, {".webp", Reader::image},
    {".bmp", Reader::image},  {".tif", Reader::image},  {".tiff", Reader::image},
};

const char* kind_label(Reader reader) {
    switch (reader) {
        case Reader::text:
            return "文字文件";
        case Reader::pdf:
            return "PDF 文档";
        case Reader::word:
            return "Word 文档";
        case Reader::excel:
            return "Excel 表格";
        case Reader::image:
            return "图片文字";
    }
    return "";
}

// The whole file, read once, so the reader works on one consistent snapshot even when the
// file changes meanwhile; at most one byte past the limit is read. (Office packages are read
// by member instead; libzip checks what it reads.)
// TODO: switch to the platform's bounded reader of files we do not own once it exists.
// The file as it is now, read once: it may be swapped for a pipe or grow after the checks
// above, so the bounded reader refuses anything but a regular file within the size limit.
std::string read_snapshot(const fs::path& path) {
    try {
        std::optional<std::string> bytes = platform::read_local_file(path, MAX_FILE_SIZE);
        if (!bytes) {
            throw std::invalid_argument("没有找到要读取的文件");
        }
        return std::move(*bytes);
    } catch (const platform::FileReadError& error) {
        switch (error.reason()) {
            case platform::FileReadError::Reason::too_large:
                throw std::invalid_argument("文件超过 30MB，请先压缩或拆分");
            case platform::FileReadError::Reason::not_regular:
                throw std::invalid_argument("没有找到要读取的文件");
            case platform::FileReadError::Reason::unreadable:
                break;
        }
        throw std::runtime_error(text::sanitize_utf8(error.what()));
    }
}

}  // namespace

nlohmann::ordered_json DocumentReadResult::as_dict() const {
    nlohmann::ordered_json map;
    map["path"] = path;
    map["kind"] = kind;
    map["text"] = text;
    map["characters"] = characters;
    map["sections"] = sections;
    return map;
}

DocumentReadResult read_document(const std::string& path) {
    return read_document(platform::utf8_to_path(path));
}

DocumentReadResult read_document(const fs::path& given) {
    const fs::path path = resolve_user_path(given);
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        throw std::invalid_argument("没有找到要读取的文件");
    }
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) {
        throw std::invalid_argument("没有找到要读取的文件");
    }
    if (size > MAX_FILE_SIZE) {
        throw std::invalid_argument("文件超过 30MB，请先压缩或拆分");
    }
    const std::string extension = text::to_lower_ascii(platform::path_to_utf8(path.extension()));
    const Kind* kind = nullptr;
    for (const Kind& k : kKinds) {
        if (extension == k.extension) {
            kind = &k;
        }
    }
    if (kind == nullptr) {
        throw std::invalid_argument("目前支持 PDF、Word、Excel、文字文件和常见图片");
    }

    document::TextLimiter limiter(MAX_TEXT_LENGTH);
    long long sections = 1;
    switch (kind->reader) {
        case Reader::text:
            limiter.append(document::decode_text(read_snapshot(path)));
            break;
        case Reader::pdf:
            sections = readers::module().read_pdf(read_snapshot(path), limiter);
            break;
        case Reader::word:
            sections = readers::module().read_word(path, limiter);
            break;
        case Reader::excel:
            sections = readers::module().read_excel(path, limiter, MAX_TEXT_LENGTH);
            break;
        case Reader::image:
            readers::module().read_image(read_snapshot(path), limiter);
            break;
    }
    DocumentReadResult result;
    result.text = limiter.result();
    if (result.text.empty()) {
        throw std::runtime_error("文件中没有读取到可用文字");
    }
    // A file name need not be UTF-8; the record is text.
    result.path = text::sanitize_utf8(platform::path_to_utf8(path));
    result.kind = kind_label(kind->reader);
    result.characters = static_cast<long long>(text::code_point_count(result.text));
    result.sections = sections;
    return result;
}

}  // namespace qm
