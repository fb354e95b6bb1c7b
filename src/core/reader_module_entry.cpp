// The exported entry of the readers module (built as its own shared library).

#include "core/document_reader/office.h"
#include "core/document_reader/readers.h"
#include "core/reader_module.h"

namespace {

// Adapts read_docx to the table's path-taking signature by opening the file as a ZIP package
// first; read_excel below does the same.
long long read_word(const std::filesystem::path& path, qm::document::TextLimiter& out) {
    return qm::document::read_docx(qm::document::ZipPackage(path), out);
}

long long read_excel(const std::filesystem::path& path, qm::document::TextLimiter& out,
                     std::size_t text_limit) {
    return qm::document::read_excel(qm::document::ZipPackage(path), out, text_limit);
}

}  // namespace

// Returns a pointer to head, the table's first member, so the loader can check the version and the
// caller can treat it as the whole ModuleApi.
QM_MODULE_EXPORT const qm::modules::TableHead* qm_readers_module_api() {
    static const qm::readers::ModuleApi api{
        .head = {qm::readers::kModuleVersion},
        .read_pdf = &qm::document::read_pdf,
        .read_image = &qm::document::read_image,
        .read_word = &read_word,
        .read_excel = &read_excel,
        .make_ocr_engine = &qm::platform::make_ocr_engine,
    };
    return &api.head;
}
