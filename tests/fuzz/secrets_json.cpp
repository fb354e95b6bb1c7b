// secrets.json bytes through the secret store's reader, with the real protection and a
// fixed key (the seeds hold members protected with it). A damaged file reads as nothing
// stored; storing a value afterwards works and keeps every member that could be read.
#include <sys/stat.h>

#include <array>
#include <nlohmann/json.hpp>

#include "core/secret_store.h"
#include "core/text.h"
#include "support/fuzz_support.h"

namespace {

constexpr std::array<const char*, 4> KEYS{qm::SECRET_CODEX_API_KEY, qm::SECRET_FEISHU_APP_SECRET,
                                          qm::SECRET_CLOUD_DEVICE_TOKEN,
                                          qm::SECRET_CLOUD_BINDING_CODE};

// The key the seeds were protected with: bytes 0, 1, ..., 31.
void place_key(const std::filesystem::path& folder) {
    std::string key;
    for (int i = 0; i < 32; ++i) {
        key += static_cast<char>(i);
    }
    const auto path = folder / "secrets.key";
    qm::fuzz::write_input(path, key);
    ::chmod(path.c_str(), 0600);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto folder = qm::fuzz::scratch_folder() / "secrets";
    static const bool placed = [&] {
        std::filesystem::create_directories(folder);
        place_key(folder);
        return true;
    }();
    (void)placed;
    const auto file = folder / "secrets.json";
    qm::fuzz::write_input(file, qm::fuzz::bytes(data, size));

    qm::SecretStore store(file);
    std::array<std::string, KEYS.size()> before;
    for (std::size_t i = 0; i < KEYS.size(); ++i) {
        before[i] = store.get(KEYS[i]);
        QM_FUZZ_CHECK(qm::text::is_valid_utf8(before[i]));
    }

    store.set("fuzz_probe", "值-42");
    QM_FUZZ_CHECK(store.get("fuzz_probe") == "值-42");
    for (std::size_t i = 0; i < KEYS.size(); ++i) {
        QM_FUZZ_CHECK(store.get(KEYS[i]) == before[i]);
    }
    return 0;
}
