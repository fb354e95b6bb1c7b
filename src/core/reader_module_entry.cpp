// The exported entry of the readers module (built as its own shared library).

#include "core/document_reader/readers.h"
#include "core/reader_module.h"

QM_MODULE_EXPORT const qm::modules::TableHead* qm_readers_module_api() {
    static const qm::readers::ModuleApi api{
        .head = {qm::readers::kModuleVersion},
        .read_pdf = &qm::document::read_pdf,
        .read_image = &qm::document::read_image,
        .make_ocr_engine = &qm::platform::make_ocr_engine,
    };
    return &api.head;
}
