// The XML inside .docx and .xlsx packages through the streaming readers: the first byte picks
// the part (Word body, worksheet, shared strings, styles, workbook, relationships), the rest
// is its XML, fed in uneven pieces. Any input ends with text or a refusal; what is kept stays
// within the limits however much the XML says.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>

#include "core/document_reader/office.h"
#include "core/text.h"

namespace {

using namespace qm::document;

constexpr std::size_t kLimit = 2000;  // small, so inputs reach it

// Prints the reason before aborting, so the fuzzer's crash report names the broken check.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

// Pieces grow 1, 4, 13, 40, 121 bytes, so tags and text get split at many different offsets; if
// the reader returns false it has stopped, and the final call is skipped.
void feed(XmlReader::Handler& handler, std::string_view xml) {
    XmlReader reader(handler);
    std::size_t step = 1;
    while (!xml.empty()) {
        const std::size_t n = std::min(step, xml.size());
        if (!reader.feed(xml.substr(0, n), false)) {
            return;
        }
        xml.remove_prefix(n);
        step = step * 3 + 1;
    }
    // An empty last piece marked final ends the document, so anything still open is flushed.
    reader.feed({}, true);
}

void check_limited(const TextLimiter& out) {
    const std::string text = out.result();
    check(qm::text::is_valid_utf8(text), "text is UTF-8");
    check(qm::text::code_point_count(text) <= kLimit + 17, "text within the limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view xml(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        // The first byte modulo 6 picks the part; remainder 5 falls to the relationships reader.
        switch (data[0] % 6) {
            case 0: {
                TextLimiter out(kLimit);
                DocxBodyReader body(out);
                feed(body, xml);
                body.finish();
                // Even empty XML must leave at least one section once finish() has run.
                check(body.sections() >= 1, "at least one section");
                check_limited(out);
                break;
            }
            case 1: {
                SharedStrings strings;
                // One shared string "shared" whose end offset is 6, so a cell pointing at index 0
                // resolves and any other index is out of range.
                strings.arena = "shared";
                strings.ends = {6};
                // One entry for each of the five date kinds, looked up by style number.
                const std::vector<DateKind> kinds = {DateKind::none, DateKind::date,
                                                     DateKind::date_time, DateKind::time,
                                                     DateKind::duration};
                TextLimiter out(kLimit);
                SheetGatherer gatherer(out, kLimit);
                gatherer.begin_sheet("fuzz");
                // The first byte's high bit becomes the flag: 0x85 (133 % 6 == 1) picks this case
                // with it set, 0x01 picks it with it clear.
                SheetReader sheet(gatherer, strings, kinds, data[0] & 0x80, piece_limit(kLimit));
                feed(sheet, xml);
                check_limited(out);
                break;
            }
            case 2: {
                SharedStrings strings;
                SharedStringsReader reader(strings, piece_limit(kLimit));
                feed(reader, xml);
                // Each kept shared string must be within piece_limit(kLimit) code points, however
                // long its XML text.
                for (std::size_t i = 0; i < strings.size(); ++i) {
                    check(qm::text::code_point_count(strings.at(i)) <= piece_limit(kLimit),
                          "shared string within its limit");
                }
                break;
            }
            case 3: {
                StylesReader styles;
                feed(styles, xml);
                (void)styles.style_kinds();
                break;
            }
            case 4: {
                WorkbookReader workbook;
                feed(workbook, xml);
                break;
            }
            default: {
                RelationshipsReader rels;
                feed(rels, xml);
                // Each target, however odd, is resolved against the workbook part to exercise the
                // path resolution.
                for (const auto& [id, rel] : rels.by_id) {
                    (void)resolve_part("xl/workbook.xml", rel.target);
                }
                break;
            }
        }
    } catch (const std::runtime_error&) {
        // a refusal with the user's sentence
    }
    return 0;
}
