// config.json, perhaps edited by hand, through the settings loader; what was loaded, saved
// and loaded again is the same record.
#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "core/text.h"
#include "support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& folder = qm::fuzz::scratch_folder();
    const auto file = folder / "config.json";
    const auto copy = folder / "saved" / "config.json";
    const std::string_view input = qm::fuzz::bytes(data, size);
    qm::fuzz::write_input(file, input);

    const qm::AppSettings first = qm::load_settings(file);
    const std::string text = first.serialize();
    QM_FUZZ_CHECK(qm::text::is_valid_utf8(text));
    QM_FUZZ_CHECK(!nlohmann::json::parse(text, nullptr, false).is_discarded());
    // The user's file is read, never rewritten: a hand edit is not lost to the loader.
    QM_FUZZ_CHECK(qm::fuzz::read_back(file) == input);

    const qm::AppSettings saved(first, copy);
    saved.save();
    const qm::AppSettings again = qm::load_settings(copy);
    QM_FUZZ_CHECK(again.serialize() == text);
    return 0;
}
