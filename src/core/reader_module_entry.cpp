// The exported entry of the readers module (built as its own shared library).

#include "core/document_reader/readers.h"
#include "core/reader_module.h"

#if defined(_WIN32)
#define QM_MODULE_EXPORT extern "C" __declspec(dllexport)
#else
#define QM_MODULE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

QM_MODULE_EXPORT const qm::readers::ModuleApi* qm_readers_module_api() {
    static const qm::readers::ModuleApi api{
        .version = qm::readers::kModuleVersion,
        .read_pdf = &qm::document::read_pdf,
        .read_image = &qm::document::read_image,
        .make_ocr_engine = &qm::platform::make_ocr_engine,
    };
    return &api;
}
