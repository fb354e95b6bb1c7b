// Whole .docx and .xlsx packages (zip archives) through the Word and Excel readers: damaged
// archives, bombs and odd part names end in text or a refusal, never in more than the limits.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/document_reader/office.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    constexpr std::size_t kLimit = 2000;
    for (int kind = 0; kind < 2; ++kind) {
        qm::document::TextLimiter out(kLimit);
        try {
            const qm::document::ZipPackage zip(bytes);
            if (kind == 0) {
                qm::document::read_docx(zip, out);
            } else {
                qm::document::read_excel(zip, out, kLimit);
            }
        } catch (const std::runtime_error&) {
            continue;
        }
        const std::string text = out.result();
        if (!qm::text::is_valid_utf8(text) || qm::text::code_point_count(text) > kLimit + 17) {
            std::fprintf(stderr, "fuzz check failed: text out of bounds\n");
            std::abort();
        }
    }
    return 0;
}
