// A fetched page through the checker: the first line is the Content-Type, the rest the body.
// Any body ends in a result within the title and description limits, or a refusal.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/text.h"
#include "core/web_checker.h"

namespace {
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t line = input.find('\n');
    qm::WebResponse response;
    response.url = "https://example.com/";
    response.content_type = line == std::string::npos ? "" : input.substr(0, line);
    response.body = line == std::string::npos ? input : input.substr(line + 1);
    try {
        const qm::WebCheckResult result = qm::examine_page(response);
        check(qm::text::is_valid_utf8(result.title) && qm::text::is_valid_utf8(result.description),
              "texts are UTF-8");
        check(qm::text::code_point_count(result.title) <= qm::MAX_TITLE_LENGTH, "title limit");
        check(qm::text::code_point_count(result.description) <= qm::MAX_DESCRIPTION_LENGTH,
              "description limit");
        check(result.images_missing_alt <= result.image_count, "missing alt within images");
        (void)result.as_dict().dump();
    } catch (const std::runtime_error&) {
        // not a page, too large, unknown charset
    }
    return 0;
}
