// lark-cli output through the Feishu library's rules: finding the JSON, its error message,
// the expiry test and the search items. Every input gives an answer or none, and every item
// row has its five text fields.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/feishu_library.h"
#include "core/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The library reads the tool's output as UTF-8 with invalid sequences replaced.
    const std::string output =
        qm::text::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto answer = qm::FeishuLibrary::_parse_json(output);
    if (!answer) {
        return 0;
    }
    (void)qm::FeishuLibrary::_error_message(*answer);
    (void)qm::FeishuLibrary::_contains_expired(*answer);
    for (const auto& item : qm::FeishuLibrary::_find_items(*answer)) {
        const qm::FeishuItem row = qm::FeishuLibrary::_search_item(item);
        if (row.size() != 5 || row.at("name").empty() || row.at("type").empty()) {
            std::fprintf(stderr, "fuzz check failed: item row\n");
            std::abort();
        }
    }
    return 0;
}
