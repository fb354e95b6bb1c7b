/*
 * Opens a PDF from an in-memory byte snapshot with Poppler and streams each page's text into a
 * TextLimiter, with a blank line between pages. Poppler's own error output is silenced once per
 * process before the first load. A document that fails to load or is password-locked throws
 * std::runtime_error with a user-facing message. The page loop ends as soon as the limiter is
 * full, but the returned count is always the document's total number of pages.
 */
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "core/document_reader/readers.h"

namespace qm::document {

namespace {
void quiet_poppler() {
    static std::once_flag once;
    // Poppler reports damaged objects on standard error; the caller gets our message instead.
    std::call_once(
        once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}
}  // namespace

long long read_pdf(std::string_view bytes, TextLimiter& out) {
    quiet_poppler();
    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!document) {
        throw std::runtime_error("PDF 文档已损坏或格式不正确，无法读取");
    }
    if (document->is_locked()) {
        throw std::runtime_error("PDF 文档设有密码，无法读取");
    }
    const int pages = document->pages();
    for (int i = 0; i < pages && !out.full(); ++i) {
        // The separator goes before every page after the first, even one whose page object cannot
        // be created.
        if (i > 0) {
            out.append("\n\n");
        }
        std::unique_ptr<poppler::page> page(document->create_page(i));
        if (!page) {
            continue;
        }
        const poppler::byte_array utf8 =
            page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        // Poppler closes every page with line feeds and a form feed of its own.
        std::string_view text(utf8.data(), utf8.size());
        // The limiter counts FF and VT as line boundaries, so a page ending "abc\n\f" would add
        // extra empty lines before the separator; trimming leaves "abc", and the "\n\n" then gives
        // exactly one blank line.
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r' ||
                                 text.back() == '\f' || text.back() == '\v')) {
            text.remove_suffix(1);
        }
        out.append(text);
    }
    return pages;
}

}  // namespace qm::document
