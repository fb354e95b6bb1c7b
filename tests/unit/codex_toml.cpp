// Writing QuenmoralAI's provider into real-world shapes of Codex's config.toml: the result is
// valid TOML that says exactly the old document plus our keys, and every line we had no reason
// to touch is still there byte for byte.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include <toml++/toml.h>

#include "core/codex_config.h"
#include "core/text.h"
#include "core/toml_editor.h"

namespace {

// Passed as the base URL to every edit; OUR_TABLE spells the same string in its base_url line, so
// the exact-output tests rely on the two agreeing.
const std::string BASE = "https://api.example.com/v1";

// Our table as the edit writes it.
const std::string OUR_TABLE =
    "[model_providers.quenmoral]\n"
    "name = \"QuenmoralAI\"\n"
    "base_url = \"https://api.example.com/v1\"\n"
    "env_key = \"QUENMORAL_CODEX_API_KEY\"\n"
    "wire_api = \"responses\"\n";

// Splits text into lines that keep their own terminator, so CRLF lines end in CR LF and a final
// line without one stays bare: "a\r\nb" gives "a\r\n" and "b", and empty text gives no lines at
// all.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // Past the newline when there is one, otherwise to the end of the text, so no byte is lost
        // or repeated between lines.
        end = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
    }
    return lines;
}

// One corpus entry: the input document, the model to request (empty means the file's own model
// must survive), and the input line indexes, counted as lines_of counts them, that the edit may
// rewrite or drop.
struct Case {
    const char* name;
    std::string input;
    std::string model;
    std::set<int> touched;  // original lines (0-based) that may change or go
};

// toml++ view of a document without the keys the edit owns.
toml::table without_our_keys(toml::table doc, bool drop_providers) {
    doc.erase("model_provider");
    doc.erase("model");
    if (drop_providers || !doc["model_providers"].is_table()) {
        doc.erase("model_providers");
    } else {
        // as_table() cannot be null here, because this branch runs only when is_table() held.
        doc["model_providers"].as_table()->erase("quenmoral");
        if (doc["model_providers"].as_table()->empty())
            doc.erase("model_providers");
    }
    return doc;
}

// The fixture holds no state; each Case supplies the whole input and its expectations.
class CodexTomlCorpus : public ::testing::TestWithParam<Case> {};

// One input is checked in several ways: the result parses and carries our keys and table, the
// table's members come in order, the meaning matches the input apart from our keys, untouched
// lines survive byte for byte, CRLF endings are followed, and a second run changes nothing.
TEST_P(CodexTomlCorpus, OnlyOurKeysChange) {
    const Case& c = GetParam();
    const std::string result = qm::configure_codex_toml(c.input, BASE, c.model);

    // Valid TOML with our keys.
    toml::table parsed;
    // ASSERT stops the test when toml::parse throws, since none of the checks below mean anything
    // for text that does not parse.
    ASSERT_NO_THROW(parsed = toml::parse(result)) << result;
    EXPECT_EQ(parsed["model_provider"].value_or(std::string()), "quenmoral") << result;
    const toml::table original = toml::parse(c.input);
    // An empty requested model leaves the file's model as it was; with no string model in the
    // input, both sides read as the empty string through value_or.
    const std::string expected_model =
        c.model.empty() ? original["model"].value_or(std::string()) : c.model;
    EXPECT_EQ(parsed["model"].value_or(std::string()), expected_model) << result;
    // Indexing through a missing or non-table node yields an empty view rather than throwing, so
    // as_table() gives null and ASSERT_NE reports the absent table.
    const toml::table* provider = parsed["model_providers"]["quenmoral"].as_table();
    ASSERT_NE(provider, nullptr) << result;
    // Exactly four members: any key or sub-table the old quenmoral table had beyond ours, such as
    // extra_key or http_headers, must be gone.
    EXPECT_EQ(provider->size(), 4u) << "the old table's extra keys are gone:\n" << result;
    EXPECT_EQ((*provider)["name"].value_or(std::string()), "QuenmoralAI");
    EXPECT_EQ((*provider)["base_url"].value_or(std::string()), BASE);
    EXPECT_EQ((*provider)["env_key"].value_or(std::string()), "QUENMORAL_CODEX_API_KEY");
    EXPECT_EQ((*provider)["wire_api"].value_or(std::string()), "responses");

    // The members come in their documented order.
    const std::size_t name_at = result.find("name = \"QuenmoralAI\"");
    const std::size_t base_at = result.find("base_url = \"" + BASE + "\"");
    const std::size_t env_at = result.find("env_key = \"QUENMORAL_CODEX_API_KEY\"");
    const std::size_t wire_at = result.find("wire_api = \"responses\"");
    ASSERT_NE(name_at, std::string::npos);
    EXPECT_LT(name_at, base_at);
    EXPECT_LT(base_at, env_at);
    EXPECT_LT(env_at, wire_at);

    // Nothing else in the document means anything different.
    const bool providers_was_table = original["model_providers"].is_table();
    // Table equality compares values deeply and ignores comments, spacing and key order, so this
    // checks meaning; the line loop below checks bytes.
    EXPECT_TRUE(without_our_keys(original, !providers_was_table) ==
                without_our_keys(parsed, !providers_was_table))
        << result;

    // Every untouched line is still there, in order, byte for byte.
    const auto before = lines_of(c.input);
    const auto after = lines_of(result);
    // Untouched lines must form an in-order subsequence of the result: next only moves forward, so
    // a line that moved above an earlier untouched one is reported missing.
    std::size_t next = 0;
    for (int i = 0; i < static_cast<int>(before.size()); ++i) {
        if (c.touched.count(i))
            continue;
        const std::string& line = before[i];
        // Only the input's last line can lack a terminator; the edit may end it with LF or CR LF
        // when it appends after it, as in no_final_newline.
        const bool unterminated = line.empty() || line.back() != '\n';
        bool found = false;
        // The loop advances next past a match as well, so the search for the following line starts
        // after it and no result line serves twice.
        for (; next < after.size() && !found; ++next) {
            const std::string& candidate = after[next];
            found = candidate == line ||
                    (unterminated && candidate.compare(0, line.size(), line) == 0 &&
                     (candidate.substr(line.size()) == "\n" ||
                      candidate.substr(line.size()) == "\r\n"));
        }
        // The message gives the input line index, which matches the numbering comments beside the
        // corpus documents.
        EXPECT_TRUE(found) << "line " << i << " changed or moved: [" << line << "]\n" << result;
    }

    // Line ends follow the file's own.
    if (c.input.find("\r\n") != std::string::npos) {
        for (std::size_t i = 0; i < result.size(); ++i) {
            if (result[i] == '\n') {
                EXPECT_TRUE(i > 0 && result[i - 1] == '\r') << "bare LF at " << i << "\n" << result;
            }
        }
    }

    // Running it again changes nothing.
    EXPECT_EQ(qm::configure_codex_toml(result, BASE, c.model), result);
}

const std::string COMMENTED =
    "# Codex configuration\n"                   // 0
    "# second line\n"                           // 1
    "\n"                                        // 2
    "model = \"o3\"   # the model I like\n"     // 3 touched
    "approval_policy = \"on-request\" # why\n"  // 4
    "\n"                                        // 5
    "# Profiles below\n"                        // 6
    "[profiles.fast]   # header comment\n"      // 7
    "model = \"gpt-4.1\"  # profile model\n"    // 8
    "# trailing comment in section\n"           // 9
    "\n"                                        // 10
    "[mcp_servers.docs]\n"                      // 11
    "command = \"npx\"\n"                       // 12
    "args = [\n"                                // 13
    "  \"-y\",   # inside an array\n"           // 14
    "  \"docs-server\",\n"                      // 15
    "]\n";                                      // 16

// The shape Codex's own tools and users leave behind: banner comments, commented-out keys,
// trusted project paths as quoted keys, MCP servers with sub-tables, a provider with headers.
const std::string LIVED_IN =
    "################################################################################\n"  // 0
    "# Core model selection\n"                                                            // 1
    "################################################################################\n"  // 2
    "\n"                                                                                  // 3
    "model = \"gpt-5.2-codex\"\n"                      // 4 touched
    "# model_provider = \"openai\"\n"                  // 5
    "model_reasoning_effort = \"high\"\n"              // 6
    "approval_policy = \"on-request\"\n"               // 7
    "sandbox_mode = \"workspace-write\"\n"             // 8
    "\n"                                               // 9
    "[sandbox_workspace_write]\n"                      // 10
    "writable_roots = [\"/tmp/scratch\"]\n"            // 11
    "network_access = false\n"                         // 12
    "\n"                                               // 13
    "[shell_environment_policy]\n"                     // 14
    "inherit = \"core\"\n"                             // 15
    "include_only = [\"PATH\", \"HOME\", \"USER\"]\n"  // 16
    "set = { CI = \"1\", LANG = \"zh_CN.UTF-8\" }\n"   // 17
    "\n"                                               // 18
    "[model_providers.openrouter]\n"                   // 19
    "name = \"OpenRouter\"\n"                          // 20
    "base_url = \"https://openrouter.ai/api/v1\"\n"    // 21
    "env_key = \"OPENROUTER_API_KEY\"\n"               // 22
    "\n"                                               // 23
    "[model_providers.openrouter.http_headers]\n"      // 24
    "\"HTTP-Referer\" = \"https://example.dev\"\n"     // 25
    "\n"                                               // 26
    "[mcp_servers.docs]\n"                             // 27
    "command = \"npx\"\n"                              // 28
    "args = [\"-y\", \"@example/docs-mcp@1.2.3\"]\n"   // 29
    "startup_timeout_sec = 20.0\n"                     // 30
    "\n"                                               // 31
    "[mcp_servers.docs.env]\n"                         // 32
    "DOCS_TOKEN_FILE = \"~/.config/docs/token\"\n"     // 33
    "\n"                                               // 34
    "[profiles.review]\n"                              // 35
    "model = \"gpt-5-pro\"\n"                          // 36
    "model_provider = \"openrouter\"\n"                // 37
    "\n"                                               // 38
    "[projects.\"/home/me/code/app.v2\"]\n"            // 39
    "trust_level = \"trusted\"\n"                      // 40
    "\n"                                               // 41
    "[projects.'/home/me/其他项目']\n"                 // 42
    "trust_level = \"trusted\"\n"                      // 43
    "\n"                                               // 44
    "[notice]\n"                                       // 45
    "hide_full_access_warning = true\n";               // 46

// Inserts a CR before every LF, turning an LF document into its CRLF twin; a CR already present is
// not recognised, so the documents passed in are written with LF only.
std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Each case name becomes the test name, so names must be unique and use only letters, digits and
// underscores. Touched sets cover lines such as the model and model_provider values, the old
// quenmoral table with its sub-tables, and blank lines separating sections the edit removes.
INSTANTIATE_TEST_SUITE_P(
    Shapes, CodexTomlCorpus,
    ::testing::Values(
        Case{"empty", "", "gpt-5-codex", {}},
        Case{"comments_everywhere", COMMENTED, "gpt-5-codex", {3}},
        Case{"comments_crlf", crlf(COMMENTED), "gpt-5-codex", {3}},
        Case{"comments_no_model_given", COMMENTED, "", {}},
        Case{"lived_in_config", LIVED_IN, "gpt-5-codex", {4}},
        Case{"lived_in_config_crlf_no_model", crlf(LIVED_IN), "", {}},
        Case{"other_providers_and_our_old_table_with_extra_key",
             "model_provider = \"openai\"\n"                              // 0 touched
             "model = \"gpt-5\"\n"                                        // 1 touched
             "\n"                                                         // 2
             "[model_providers.azure]\n"                                  // 3
             "name = \"Azure\"\n"                                         // 4
             "base_url = \"https://x.openai.azure.com/openai\"\n"         // 5
             "query_params = { api-version = \"2025-04-01-preview\" }\n"  // 6
             "\n"                                                         // 7
             "# our provider\n"                                           // 8
             "[model_providers.quenmoral]\n"                              // 9 touched
             "name = \"old\"\n"                                           // 10 touched
             "base_url = \"https://old.example.com/v1\"\n"                // 11 touched
             "# about the extra key\n"                                    // 12 touched
             "extra_key = \"dropped\"\n"                                  // 13 touched
             "\n"                                                         // 14
             "[model_providers.quenmoral.http_headers]\n"                 // 15 touched
             "X-Old = \"1\"\n"                                            // 16 touched
             "\n"                                                         // 17
             "# Ollama\n"                                                 // 18
             "[model_providers.ollama]\n"                                 // 19
             "name = \"Ollama\"\n"                                        // 20
             "base_url = \"http://localhost:11434/v1\"\n",                // 21
             "gpt-5-codex",
             {0, 1, 9, 10, 11, 12, 13, 15, 16, 17}},
        Case{"profiles_and_arrays_of_tables",
             "model = \"gpt-5\"\n"
             "[[hooks]]\n"
             "name = \"a\"\n"
             "[[hooks]]\n"
             "name = \"b\"\n"
             "[profiles.deep]\n"
             "model_provider = \"openai\"\n"
             "[profiles.deep.extra]\n"
             "x = 1\n",
             "",
             {}},
        Case{"no_final_newline",
             "model = \"x\"\n"
             "[tui]\n"
             "notifications = true",
             "gpt-5-codex",
             {0}},
        Case{"tables_only_with_leading_comment",
             "# tool settings\n"
             "[tui]\n"
             "notifications = true\n",
             "gpt-5-codex",
             {}},
        Case{"model_providers_is_a_string",
             "model_providers = \"none\"  # broken\n"
             "model = \"x\"\n",
             "m",
             {0, 1}},
        Case{"model_providers_is_an_array_of_tables",
             "model = \"x\"\n"
             "\n"
             "[[model_providers]]\n"
             "name = \"a\"\n"
             "\n"
             "[[model_providers]]\n"
             "name = \"b\"\n"
             "\n"
             "[shell_environment_policy]\n"
             "inherit = \"core\"\n",
             "",
             {2, 3, 4, 5, 6, 7}},  // the sections go with a blank line each
        Case{"model_providers_inline_table",
             "model_providers = { other = { name = \"Other\", base_url = \"https://o/v1\" }, "
             "quenmoral = { name = \"old\", extra = 1 } }\n"
             "[tui]\n"
             "notifications = true\n",
             "gpt-5-codex",
             {0}},
        Case{"model_providers_empty_inline_table", "model_providers = {}\n", "", {0}},
        Case{"dotted_keys",
             "model_providers.quenmoral.name = \"old\"\n"
             "model_providers.other.name = \"x\"\n"
             "[tui]\n"
             "notifications = true\n",
             "gpt-5-codex",
             {0}},
        Case{"quoted_and_spaced_keys",
             "\"model\" = 'single'\n"
             "\n"
             "[ \"model_providers\" . 'quenmoral' ]\n"
             "name = \"old\"\n"
             "\n"
             "[ model_providers.\"other one\" ]\n"
             "name = \"x\"\n",
             "gpt-5-codex",
             {0, 2, 3}},
        Case{"providers_defined_inside_parent_table",
             "[model_providers]\n"
             "quenmoral = { name = \"x\" }\n"
             "other = { name = \"y\" }  # keep me\n",
             "gpt-5-codex",
             {1}},
        Case{"multiline_strings_that_look_like_tables",
             "instructions = \"\"\"\n"
             "[model_providers.quenmoral]\n"
             "model = \"fake\"\n"
             "\"\"\"\n"
             "notes = '''\n"
             "model_provider = 'x'\n"
             "'''\n"
             "[model_providers.quenmoral]\n"
             "name = \"old\"\n",
             "gpt-5-codex",
             {7, 8}},
        Case{"dates_and_nan",
             "updated = 1979-05-27 07:32:00Z\n"
             "ratio = nan\n"
             "[history]\n"
             "when = 1979-05-27\n",
             "gpt-5-codex",
             {}},
        Case{"byte_order_mark_and_comment_only",
             "\xEF\xBB\xBF# only a comment\n",
             "gpt-5-codex",
             {}},
        Case{"model_as_a_table",
             "[model]\n"
             "name = \"odd\"\n"
             "\n"
             "[tui]\n"
             "notifications = true\n",
             "gpt-5-codex",
             {0, 1, 2}},
        Case{"escaped_values", "model = \"o3\"\n", "weird \"model\" \\ name\t\u00e9", {0}},
        // Our table is replaced whole: its sub-tables go with it, wherever they stand.
        Case{"our_sub_table_right_before_ours",
             "model = \"o3\"\n"                            // 0 touched
             "\n"                                          // 1
             "[model_providers.quenmoral.http_headers]\n"  // 2 touched
             "X-Old = \"1\"\n"                             // 3 touched
             "[model_providers.quenmoral]\n"               // 4 touched
             "name = \"old\"\n"                            // 5 touched
             "\n"                                          // 6
             "[tui]\n"                                     // 7
             "notifications = true\n",                     // 8
             "gpt-5-codex",
             {0, 2, 3, 4, 5}},
        Case{"our_sub_table_right_after_ours",
             "[model_providers.quenmoral]\n"               // 0 touched
             "name = \"old\"\n"                            // 1 touched
             "[model_providers.quenmoral.http_headers]\n"  // 2 touched
             "X-Old = \"1\"\n"                             // 3 touched
             "[model_providers.other]\n"                   // 4
             "name = \"Other\"\n",                         // 5
             "gpt-5-codex",
             {0, 1, 2, 3}},
        Case{"our_sub_tables_on_both_sides",
             "# providers\n"                               // 0
             "[model_providers.quenmoral.query_params]\n"  // 1 touched
             "api-version = \"1\"\n"                       // 2 touched
             "\n"                                          // 3 touched
             "[model_providers.quenmoral]\n"               // 4 touched
             "name = \"old\"\n"                            // 5 touched
             "\n"                                          // 6 touched
             "[model_providers.quenmoral.http_headers]\n"  // 7 touched
             "X-Old = \"1\"\n"                             // 8 touched
             "\n"                                          // 9 touched
             "[tui]\n"                                     // 10
             "notifications = true\n",                     // 11
             "",
             {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        Case{"our_sub_tables_on_both_sides_crlf",
             crlf("[model_providers.quenmoral.http_headers]\n"  // 0 touched
                  "X-Old = \"1\"\n"                             // 1 touched
                  "[model_providers.quenmoral]\n"               // 2 touched
                  "name = \"old\"\n"                            // 3 touched
                  "[model_providers.quenmoral.query_params]\n"  // 4 touched
                  "api-version = \"1\"\n"),                     // 5 touched
             "gpt-5-codex",
             {0, 1, 2, 3, 4, 5}},
        Case{"our_sub_tables_with_other_tables_between",
             "[model_providers.quenmoral.http_headers]\n"  // 0 touched
             "X-Old = \"1\"\n"                             // 1 touched
             "\n"                                          // 2 touched
             "[profiles.fast]\n"                           // 3
             "model = \"o4-mini\"\n"                       // 4
             "\n"                                          // 5
             "[model_providers.quenmoral]\n"               // 6 touched
             "name = \"old\"\n"                            // 7 touched
             "\n"                                          // 8
             "[mcp_servers.docs]\n"                        // 9
             "command = \"npx\"\n"                         // 10
             "\n"                                          // 11 touched
             "[[model_providers.quenmoral.extra]]\n"       // 12 touched
             "x = 1\n",                                    // 13 touched
             "gpt-5-codex",
             {0, 1, 2, 6, 7, 11, 12, 13}},
        Case{"our_sub_table_without_ours",
             "[model_providers.quenmoral.http_headers]\n"  // 0 touched
             "X-Old = \"1\"\n"                             // 1 touched
             "\n"                                          // 2 touched
             "[tui]\n"                                     // 3
             "notifications = true\n",                     // 4
             "gpt-5-codex",
             {0, 1, 2}}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty file gets model_provider, then model, then a blank line and our table, all with LF line
// ends.
TEST(CodexToml, EmptyDocumentGetsExactlyTheThreeParts) {
    EXPECT_EQ(qm::configure_codex_toml("", BASE, "gpt-5-codex"),
              "model_provider = \"quenmoral\"\n"
              "model = \"gpt-5-codex\"\n"
              "\n" +
                  OUR_TABLE);
}

// A file whose only CRLF ends the line the edit replaces (line ends mixed by hand or by
// two editors): our lines stay CRLF, so a second apply finds nothing to change.
TEST(CodexToml, MixedLineEndsSettleOnTheFirstApply) {
    // The dotted key model_provider.name makes model_provider a table, so that whole line goes;
    // the new model_provider and model lines follow the remaining top-level key, and each line the
    // edit writes ends in CR LF like the line it replaced.
    const std::string input =
        "model_provider.name = \"old\"\r\n"
        "name = \"kept\" # comment\n";
    const std::string once = qm::configure_codex_toml(input, BASE, "gpt-5-codex");
    EXPECT_EQ(once,
              "name = \"kept\" # comment\n"
              "model_provider = \"quenmoral\"\r\n"
              "model = \"gpt-5-codex\"\r\n"
              "\r\n" +
                  qm::text::replace_all(OUR_TABLE, "\n", "\r\n"));
    EXPECT_EQ(qm::configure_codex_toml(once, BASE, "gpt-5-codex"), once);
}

// Values are swapped inside their own lines: spacing, the trailing comment and the spaceless
// model_provider= form survive, and the old quenmoral table, extra key included, is replaced by
// OUR_TABLE where it stood, with the blank line and comment after it untouched.
TEST(CodexToml, ExistingKeysChangeOnlyTheirValueAndOurTableKeepsItsPlace) {
    const std::string input =
        "model = \"o3\"   # the model I like\n"
        "model_provider=\"openai\"\n"
        "\n"
        "[model_providers.quenmoral]\n"
        "name = \"old\"\n"
        "extra = true\n"
        "\n"
        "# Profiles\n"
        "[profiles.fast]\n"
        "model = \"o4-mini\"\n";
    EXPECT_EQ(qm::configure_codex_toml(input, BASE, "gpt-5"),
              "model = \"gpt-5\"   # the model I like\n"
              "model_provider=\"quenmoral\"\n"
              "\n" +
                  OUR_TABLE +
                  "\n"
                  "# Profiles\n"
                  "[profiles.fast]\n"
                  "model = \"o4-mini\"\n");
}

// The single rebuilt table takes the place of the first of our three sections, the sub-tables on
// either side vanish, the blank line before [tui] survives, and model_provider joins the top-level
// keys right after model.
TEST(CodexToml, OurTableWithItsSubTablesBecomesOneTableInItsPlace) {
    const std::string input =
        "model = \"o3\"\n"
        "\n"
        "[model_providers.quenmoral.http_headers]\n"
        "X-Old = \"1\"\n"
        "[model_providers.quenmoral]\n"
        "name = \"old\"\n"
        "[model_providers.quenmoral.query_params]\n"
        "api-version = \"1\"\n"
        "\n"
        "[tui]\n"
        "notifications = true\n";
    EXPECT_EQ(qm::configure_codex_toml(input, BASE, "gpt-5"),
              "model = \"gpt-5\"\n"
              "model_provider = \"quenmoral\"\n"
              "\n" +
                  OUR_TABLE +
                  "\n"
                  "[tui]\n"
                  "notifications = true\n");
}

// New top-level keys go right after the last existing top-level key, ahead of the blank line and
// the first table; with no old table to replace, ours is appended at the end behind a blank line.
TEST(CodexToml, NewTopLevelKeysGoAheadOfTheFirstTable) {
    const std::string input =
        "# header\n"
        "approval_policy = \"never\"\n"
        "\n"
        "[tui]\n"
        "notifications = true\n";
    EXPECT_EQ(qm::configure_codex_toml(input, BASE, "gpt-5"),
              "# header\n"
              "approval_policy = \"never\"\n"
              "model_provider = \"quenmoral\"\n"
              "model = \"gpt-5\"\n"
              "\n"
              "[tui]\n"
              "notifications = true\n"
              "\n" +
                  OUR_TABLE);
}

// The inline providers table is edited in place: the other member stays, our member's inline table
// gets our four keys in order, and model_provider is appended on its own line. With an empty
// requested model and none in the file, no model key is written.
TEST(CodexToml, InlineProvidersTableGetsOurMemberInside) {
    const std::string input =
        "model_providers = { other = { name = \"Other\" }, quenmoral = { name = \"old\" } }\n";
    EXPECT_EQ(qm::configure_codex_toml(input, BASE, ""),
              "model_providers = { other = { name = \"Other\" }, quenmoral = { name = "
              "\"QuenmoralAI\", base_url = \"https://api.example.com/v1\", env_key = "
              "\"QUENMORAL_CODEX_API_KEY\", wire_api = \"responses\" } }\n"
              "model_provider = \"quenmoral\"\n");
}

// An input the edit must refuse as a whole rather than rewrite.
struct Broken {
    const char* name;
    std::string text;
};

class CodexTomlBroken : public ::testing::TestWithParam<Broken> {};

TEST_P(CodexTomlBroken, IsRefusedAsASyntaxError) {
    // The edit must throw TomlSyntaxError instead of returning text, both for malformed syntax and
    // for text that defines a table or key twice or holds bytes that are not UTF-8.
    EXPECT_THROW(qm::configure_codex_toml(GetParam().text, BASE, "m"), qm::TomlSyntaxError);
}

// The cases cover an unterminated string, a repeated table, a repeated key, invalid UTF-8 and a
// line that is not TOML at all.
INSTANTIATE_TEST_SUITE_P(
    Files, CodexTomlBroken,
    ::testing::Values(Broken{"unterminated_string", "model = \"unterminated\n"},
                      Broken{"duplicate_table", "[a]\nx = 1\n[a]\ny = 2\n"},
                      Broken{"duplicate_key", "model = \"a\"\nmodel = \"b\"\n"},
                      Broken{"not_utf8", "model = \"\xff\xfe\"\n"},
                      Broken{"garbage", "this is not toml\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
