#pragma once

// The document reader's per-kind readers. Each takes a snapshot of the file's bytes and
// streams its text into a limiter; the libraries behind them are set up on first use.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/document_reader/text_limiter.h"

namespace qm::document {

// Plain text: UTF-8 (without a byte-order mark), else GB18030, else UTF-16 (byte order from
// its mark, little-endian without one), else UTF-8 with U+FFFD for each invalid sequence.
std::string decode_text(std::string_view bytes);

// Page texts joined by blank lines; returns the number of pages.
long long read_pdf(std::string_view bytes, TextLimiter& out);

// One line per text box the OCR engine finds (simplified Chinese and English).
void read_image(std::string_view bytes, TextLimiter& out);

}  // namespace qm::document
