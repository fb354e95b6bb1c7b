// The Feishu library's reading of lark-cli output: JSON finding, error messages, the expiry
// test, where search items are found and how an item becomes a result row.

#include <gtest/gtest.h>

#include <string>

#include "core/feishu_library.h"

namespace qm {
namespace {

using nlohmann::json;

// _parse_json parses from the first { or [ to the end, so log lines before the JSON are skipped.
// Any text after it, or an earlier stray bracket, gives no answer. Output that is JSON as a whole,
// such as a quoted string, parses too, and nesting 300 levels deep is refused.
TEST(FeishuParseJson, Table) {
    const struct {
        std::string output;
        std::string expected;  // dump of the answer, or "none"
    } cases[] = {
        {"", "none"},
        {"  \n ", "none"},
        {R"({"a":1})", R"({"a":1})"},
        {"[1, 2]", "[1,2]"},
        {"Opening browser...\nlog line\n{\"ok\":true}", R"({"ok":true})"},
        {"note [x] then {\"a\":1}", "none"},           // the first bracket starts what is parsed
        {"log: {\"ok\":true}\n{\"more\":1}", "none"},  // text after the JSON is not tolerated
        {R"({"ok":true} trailing)", "none"},
        {"no json here", "none"},
        {"\"just a string\"", "\"just a string\""},
        {std::string(300, '[') + std::string(300, ']'), "none"},  // deeper than any answer
    };
    for (const auto& c : cases) {
        const auto answer = FeishuLibrary::_parse_json(c.output);
        EXPECT_EQ(answer ? answer->dump() : "none", c.expected) << c.output;
    }
}

// The message comes from error.message, else error.hint, else a top-level message when error is
// not an object; a number becomes its text, and an answer that is not an object gives an empty
// message.
TEST(FeishuErrorMessage, Table) {
    const struct {
        const char* answer;
        const char* message;
    } cases[] = {
        {R"({"ok":false,"error":{"type":"auth","message":"M","hint":"H"}})", "M"},
        {R"({"error":{"hint":"H"}})", "H"},
        {R"({"error":{"code":99}})", ""},
        {R"({"error":"text","message":"outer"})", "outer"},
        {R"({"message":"M"})", "M"},
        {R"(["message"])", ""},
        {R"({"error":{"message":42}})", "42"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FeishuLibrary::_error_message(json::parse(c.answer)), c.message) << c.answer;
    }
}

// The word is found in any letter case, in keys as well as values, at any depth; text without it,
// Chinese included, does not match.
TEST(FeishuContainsExpired, AnyCaseAnywhere) {
    EXPECT_TRUE(FeishuLibrary::_contains_expired(
        json::parse(R"({"identities":{"user":{"tokenStatus":"Expired"}}})")));
    EXPECT_TRUE(FeishuLibrary::_contains_expired(json::parse(R"({"EXPIRED_AT":1})")));
    EXPECT_FALSE(FeishuLibrary::_contains_expired(
        json::parse(R"j({"message":"User identity: missing (no user logged in)","名":"中"})j")));
}

// Items come from a root array, with non-objects dropped, or from items, files, data.items,
// data.results, data.data.files or result.results; a key holding no array is passed over. An empty
// top-level items ends the search, but an empty data.items lets result.results answer.
TEST(FeishuFindItems, Shapes) {
    const struct {
        const char* answer;
        std::size_t count;
        const char* first_title;
    } cases[] = {
        {R"([{"title":"a"}, 3, {"title":"b"}])", 2, "a"},
        {R"({"items":[{"title":"a"}]})", 1, "a"},
        {R"({"docs":"no","files":[{"title":"f"}]})", 1, "f"},
        {R"({"data":{"items":[{"title":"d"}]}})", 1, "d"},
        {R"({"items":[],"data":{"items":[{"title":"d"}]}})", 0, ""},
        {R"({"data":{"items":[]},"result":{"results":[{"title":"r"}]}})", 1, "r"},
        {R"({"data":{"data":{"files":[{"title":"deep"}]}}})", 1, "deep"},
        {R"({"ok":true,"identity":"user","data":{"total":1,"has_more":false,"results":[{"title":"real"}]}})",
         1, "real"},
        {R"("text")", 0, ""},
        {R"({"data":[]})", 0, ""},
    };
    for (const auto& c : cases) {
        const auto items = FeishuLibrary::_find_items(json::parse(c.answer));
        ASSERT_EQ(items.size(), c.count) << c.answer;
        if (c.count > 0) {
            EXPECT_EQ(items.front()["title"], c.first_title) << c.answer;
        }
    }
}

// Once converted to ordered_json, each row has name, type, token, url and updated_at, in that
// order. An empty title gives way to name, file_token and link fill token and url, and a numeric
// modified_time becomes text. Token, url and updated_at (from edit_time) fall back to result_meta,
// then a fixed name, type file and empty text apply. Values of the wrong kind are dropped, except
// that true becomes "true".
TEST(FeishuSearchItem, KeysDefaultsAndResultMeta) {
    const auto row = [](const char* item) {
        return nlohmann::ordered_json(FeishuLibrary::_search_item(json::parse(item))).dump();
    };
    EXPECT_EQ(row(R"({})"),
              R"({"name":"未命名资料","type":"file","token":"","url":"","updated_at":""})");
    EXPECT_EQ(
        row(R"({"title":"","name":"报告","type":"docx","obj_type":"x","file_token":"t1",)"
            R"("link":"https://l","modified_time":1700000000})"),
        R"({"name":"报告","type":"docx","token":"t1","url":"https://l","updated_at":"1700000000"})");
    // The real tool's items: title at the top, the rest under result_meta.
    EXPECT_EQ(
        row(R"({"title":"计划","entity_type":"DOC","result_meta":{"token":"doxcn1",)"
            R"("url":"https://x.feishu.cn/docx/doxcn1","edit_time":"1700","doc_types":"DOCX"}})"),
        R"({"name":"计划","type":"file","token":"doxcn1","url":"https://x.feishu.cn/docx/doxcn1","updated_at":"1700"})");
    // The top level wins over result_meta.
    EXPECT_EQ(row(R"({"token":"top","result_meta":{"token":"meta"}})"),
              R"({"name":"未命名资料","type":"file","token":"top","url":"","updated_at":""})");
    EXPECT_EQ(row(R"({"title":true,"type":null,"token":{"a":1}})"),
              R"({"name":"true","type":"file","token":"","url":"","updated_at":""})");
}

}  // namespace
}  // namespace qm
