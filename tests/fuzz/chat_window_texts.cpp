// Texts read from other programs' windows (accessible elements, OCR lines) through the QQ and
// WeChat channels' rules. Each input line is one element or OCR line: its first two bytes give
// its position, the rest is its text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/channels.h"
#include "core/text.h"
#include "platform/ocr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<qm::platform::AccessibleText> elements;
    std::vector<qm::platform::OcrLine> lines;
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find('\n', start);
        if (end == std::string_view::npos) {
            end = input.size();
        }
        const std::string_view piece = input.substr(start, end - start);
        start = end + 1;
        const int top = piece.size() > 0 ? 340 + static_cast<std::uint8_t>(piece[0]) : 0;
        const int left = piece.size() > 1 ? static_cast<std::uint8_t>(piece[1]) : 0;
        const std::string text(piece.substr(piece.size() > 2 ? 2 : piece.size()));
        elements.push_back({text, {left, top, left + 100, top + 30}});
        qm::platform::OcrLine line;
        line.text = text;
        line.corners = {qm::platform::OcrPoint{double(left), double(top)},
                        {double(left + 100), double(top - left % 7)},
                        {double(left + 100), double(top + 24)},
                        {double(left), double(top + 24)}};
        lines.push_back(line);

        const std::string tidy = qm::platform::tidy_recognized_line(text);
        if (tidy.size() > text.size()) {
            std::abort();  // tidying only ever removes blanks
        }
        (void)qm::is_ignored_qq_text(qm::text::trim(text));
        if (qm::message_fingerprint(text).size() != 64) {
            std::abort();
        }
    }
    // What reaches the handler and the log is valid UTF-8, trimmed, whatever was read.
    for (const auto& newest : {qm::newest_qq_message(elements), qm::newest_wechat_command(lines)}) {
        if (newest && (!qm::text::is_valid_utf8(*newest) || qm::text::trim(*newest) != *newest ||
                       newest->empty())) {
            std::abort();
        }
    }
    return 0;
}
