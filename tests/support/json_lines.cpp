/*
 * Reads a file holding one JSON value per line; nlohmann::json::parse throws on any line that does
 * not parse.
 */
#include "support/json_lines.h"

#include <fstream>
#include <string>

namespace qm::test {

std::vector<nlohmann::json> read_json_lines(const std::filesystem::path& path) {
    std::vector<nlohmann::json> values;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        values.push_back(nlohmann::json::parse(line));
    }
    return values;
}

}  // namespace qm::test
