#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/json_scan.hpp"

namespace plim {
namespace {

// n arrays around `inner`.
std::string nested(std::size_t n, const std::string& inner = "") {
    return std::string(n, '[') + inner + std::string(n, ']');
}

// Trees are copied and dumped recursively, so the parser and the scanner both
// refuse nesting past JSON_MAX_DEPTH, at exactly the same depth.
TEST(JsonDepth, ParserAndScannerRefuseTheSameNesting) {
    static_assert(JSON_MAX_DEPTH == 512);
    const std::string deep_string = "[\"" + std::string(2000, '[') + "\"]";
    const struct {
        std::string text;
        bool accepted;
    } cases[] = {
        {nested(512), true},
        {nested(513), false},
        {nested(511, "{}"), true},  // an empty container counts as a level
        {nested(512, "{}"), false},
        {"{\"a\":" + nested(511) + "}", true},  // the object around a member is a level
        {"{\"a\":" + nested(512) + "}", false},
        {"{\"a\":1,\"b\":" + nested(600) + "}", false},
        {deep_string, true},  // brackets inside a string are text
        {"[\"\\\"" + std::string(2000, '[') + "\"]", true},  // so they are after an escaped quote
        {nested(200000), false},
        {std::string(200000, '[') + "1", false},
    };
    JsonScanner scanner;
    for (const auto& c : cases) {
        const std::string shown = c.text.substr(0, 40);
        EXPECT_EQ(parse_json(c.text).has_value(), c.accepted) << shown;
        EXPECT_EQ(scanner.scan(c.text).has_value(), c.accepted) << shown;
        EXPECT_EQ(json_nesting_exceeds(c.text, JSON_MAX_DEPTH), !c.accepted) << shown;
    }
}

// The JSON library stops at a NUL byte as at the end of a C string; a line
// that goes on after one is not one JSON value.
TEST(JsonParse, TextWithANulIsNotJson) {
    using namespace std::string_literals;
    const std::string cases[] = {"{\"a\":1}\0"s, "{\"a\":1}\0junk"s, "\0"s, "[1]\r\0\"x\""s, "\"a\0b\""s};
    JsonScanner scanner;
    for (const auto& text : cases) {
        EXPECT_FALSE(parse_json(text)) << text.size();
        EXPECT_FALSE(scanner.scan(text)) << text.size();
    }
}

TEST(JsonDepth, AcceptedDocumentsCopyAndDumpWhole) {
    const auto j = parse_json(nested(JSON_MAX_DEPTH, "\"x\""));
    ASSERT_TRUE(j);
    const Json copy = *j;
    EXPECT_EQ(dump_compact(copy), nested(JSON_MAX_DEPTH, "\"x\""));
}

}  // namespace
}  // namespace plim
