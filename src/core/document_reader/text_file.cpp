/*
 * Turns a text file's raw bytes into UTF-8 by trying decoders in a fixed order. Each strict
 * decoder returns nullopt on anything it cannot decode exactly, which hands the bytes to the next
 * one. Valid UTF-8 passes through with a leading byte-order mark dropped. Otherwise ICU's GB18030
 * converter is tried, set to stop at the first bad sequence, then a hand-written UTF-16 decoder.
 * If neither accepts the bytes, a lossy UTF-8 sanitiser is the last resort. Both strict decoders
 * build their UTF-8 output with text::append_utf8.
 */
#include <unicode/ucnv.h>

#include <memory>
#include <optional>

#include "core/document_reader/readers.h"
#include "core/text.h"

namespace qm::document {

namespace {

std::optional<std::string> strict_gb18030(std::string_view bytes) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> converter(ucnv_open("gb18030", &status),
                                                                 &ucnv_close);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    // With the STOP callback, an illegal or unmappable sequence sets a failure status instead of
    // being replaced, so the check after conversion rejects the whole input.
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &status);
    // GB18030 turns 1, 2 or 4 bytes into at most 2 UTF-16 units, so the output never exceeds the
    // input length; the extra unit leaves room for ICU's terminator.
    std::u16string units(bytes.size() + 1, u'\0');
    const int32_t length =
        ucnv_toUChars(converter.get(), units.data(), static_cast<int32_t>(units.size()),
                      bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    if (U_FAILURE(status)) {
        return std::nullopt;
    }
    units.resize(static_cast<std::size_t>(length));
    std::string out;
    out.reserve(units.size() * 3);
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        // ICU's output is well-formed UTF-16, so a high surrogate is joined with the next unit:
        // D840 DC00 gives 0x10000 + (0x40 << 10) + 0 = 0x20000.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size()) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        text::append_utf8(out, c);
    }
    return out;
}

std::optional<std::string> strict_utf16(std::string_view bytes) {
    bool big_endian = false;
    // FE FF marks big-endian and FF FE little-endian, and either mark is dropped; without one the
    // bytes are read as little-endian.
    if (bytes.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(bytes[0]);
        const auto b1 = static_cast<unsigned char>(bytes[1]);
        if (b0 == 0xFE && b1 == 0xFF) {
            big_endian = true;
            bytes.remove_prefix(2);
        } else if (b0 == 0xFF && b1 == 0xFE) {
            bytes.remove_prefix(2);
        }
    }
    if (bytes.size() % 2 != 0) {
        return std::nullopt;
    }
    const auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[2 * i]);
        const auto b = static_cast<unsigned char>(bytes[2 * i + 1]);
        // Little-endian puts the low byte first: bytes 41 00 give 0x0041.
        return big_endian ? (char32_t{a} << 8 | b) : (char32_t{b} << 8 | a);
    };
    std::string out;
    out.reserve(bytes.size() * 3 / 2);
    const std::size_t count = bytes.size() / 2;
    for (std::size_t i = 0; i < count; ++i) {
        char32_t c = unit(i);
        // A low surrogate with no high surrogate before it rejects the input.
        if (c >= 0xDC00 && c <= 0xDFFF) {
            return std::nullopt;
        }
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= count) {
                return std::nullopt;
            }
            const char32_t low = unit(++i);
            if (low < 0xDC00 || low > 0xDFFF) {
                return std::nullopt;
            }
            // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(out, c);
    }
    return out;
}

}  // namespace

std::string decode_text(std::string_view bytes) {
    if (text::is_valid_utf8(bytes)) {
        // The mark is removed only after the bytes pass the validity check, so it never makes
        // UTF-8 input fail.
        if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
            bytes.remove_prefix(3);
        }
        return std::string(bytes);
    }
    if (auto decoded = strict_gb18030(bytes)) {
        return *decoded;
    }
    if (auto decoded = strict_utf16(bytes)) {
        return *decoded;
    }
    return text::sanitize_utf8(bytes);
}

}  // namespace qm::document
