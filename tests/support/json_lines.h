#pragma once

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::test {

// One JSON value a line, as the stand-ins record their calls; none when the file is missing.
std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path);

}  // namespace qm::test
