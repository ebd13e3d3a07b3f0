#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/json_scan.hpp"

namespace plim {
namespace {

std::optional<JsonValueKind> library_kind(std::string_view text) {
    const auto j = parse_json(text);
    if (!j) return std::nullopt;
    switch (j->type()) {
        case Json::value_t::null: return JsonValueKind::null;
        case Json::value_t::boolean: return JsonValueKind::boolean;
        case Json::value_t::string: return JsonValueKind::string;
        case Json::value_t::array: return JsonValueKind::array;
        case Json::value_t::object: return JsonValueKind::object;
        default: return JsonValueKind::number;
    }
}

// The scanner must accept exactly what the JSON library accepts, or a log line
// would be counted in the summary but missing from the listing (or the reverse).
TEST(JsonScanner, AcceptsExactlyWhatTheLibraryParses) {
    const std::string cases[] = {
        // objects and members
        R"({})", R"( { } )", R"({"a":1})", R"({"a":1,})", R"({"a" : [1, {"b": null}] , "c":"x"})", R"({"a"})",
        R"({"a":})", R"({a:1})", R"({"a":1 "b":2})", R"({"a":1}})", R"({"a":1}{)", R"({"a":{"b":{"c":[]}}})",
        R"({"a":[1,2,]})", R"({"a":[,1]})", R"({"a":[1 2]})", R"({"a":{"b"}})", R"({"a":{"b":1,}})", R"({"a":1)",
        R"({"a":[}]})", R"({"a":{]})", "{\"a\":1}\t\r", "\xEF\xBB\xBF{\"a\":1}", "\xEF\xBB{}", " \xEF\xBB\xBF{}",
        // other top-level values
        "", " ", "[]", "[[[[]]]]", "[[[]]", "[1,[2,[3]]]", "\"s\"", "true", "false", "null", "nul", "truex", "True",
        "1 2", "plain text", "[]]",
        // numbers
        "0", "-0", "00", "01", "-", "-a", "1.", ".5", "1.5", "1e5", "1E+5", "1e-5", "1e", "1e+", "-1.5e-300", "+1",
        "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
        "1e308", "1.7976931348623157e308", "1.8e308", "1e309", "-1e400", "1e-400", "0e99999", "0.000e400",
        std::string(308, '9'), std::string(309, '9'), std::string(400, '1'), "0." + std::string(400, '0') + "1e400",
        // strings: escapes, surrogates, control characters, UTF-8
        R"("a\"b")", R"("\/\b\f\n\r\t\\")", R"("\x")", R"("\u00e9")", R"("\u00E9")", R"("\u00g9")", R"("\u12")",
        R"("\ud83d\ude00")", R"("\ud83d")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\ude00")", R"("\u0000")",
        "\"tab\there\"", "\"del\x7f\"", "\"é\"", "\"\xC3\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"",
        "\"\xF0\x9F\x98\x80\"", "\"\xE0\x9F\xBF\"", "\"unterminated", "\"a\"\"b\"",
        std::string("\"nul\0here\"", 10), "{\"k\xC3\xA9y\":1}", "{\"k\\u00e9y\":1}"};
    JsonScanner scanner;
    for (const auto& text : cases) EXPECT_EQ(scanner.scan(text), library_kind(text)) << "text: " << text;

    // Digit runs of every length up to past two wide steps, in each part of a
    // number, ended by bytes on both sides of '0'..'9' (and one whose +6 carries).
    for (std::size_t n = 1; n <= 20; ++n) {
        const std::string run = "1" + std::string(n - 1, '7');
        for (const std::string& number : {run, "-" + run, "0." + run, "1e" + run, "1.5E-" + run})
            for (const char* after : {"", "]", ",1]", "/]", ":]", "a]", " ]", "\xFF]", "9]"}) {
                const std::string text = "[" + number + after;
                EXPECT_EQ(scanner.scan(text), library_kind(text)) << "text: " << text;
            }
    }
}

TEST(JsonScanner, ListsTopLevelMembersRaw) {
    JsonScanner scanner;
    using Seen = std::vector<std::tuple<std::string, bool, std::string, JsonValueKind>>;
    auto seen = [&] {
        Seen out;
        for (const JsonMember& m : scanner.members())
            out.emplace_back(std::string(m.key), m.key_escaped, std::string(m.value), m.kind);
        return out;
    };
    const auto kind = scanner.scan(R"({"kind":"clip_end", "pid" : -0,"n\u0061me":{"x":[1]},"ok":true,"z":null,"kind":"x\"y"})");
    EXPECT_EQ(kind, JsonValueKind::object);
    const Seen expected = {
        {"kind", false, R"("clip_end")", JsonValueKind::string}, {"pid", false, "-0", JsonValueKind::number},
        {R"(n\u0061me)", true, R"({"x":[1]})", JsonValueKind::object}, {"ok", false, "true", JsonValueKind::boolean},
        {"z", false, "null", JsonValueKind::null},           {"kind", false, R"("x\"y")", JsonValueKind::string},
    };
    EXPECT_EQ(seen(), expected);
    EXPECT_EQ(decode_json_string(R"("x\"y\u00e9")"), "x\"y\xC3\xA9");

    // Long keys and values (past one wide step) keep their exact bounds.
    const std::string long_key(40, 'k'), long_value = "\"" + std::string(37, 'v') + "\\n\"";
    const std::string long_text = "{\"" + long_key + "\":" + long_value + ",\"n\":123456789012345}";
    ASSERT_EQ(scanner.scan(long_text), JsonValueKind::object);
    EXPECT_EQ(seen(), (Seen{{long_key, false, long_value, JsonValueKind::string},
                            {"n", false, "123456789012345", JsonValueKind::number}}));

    // Only an object's own members are listed, and none of a text that is not JSON.
    EXPECT_EQ(scanner.scan(R"([{"a":1}])"), JsonValueKind::array);
    EXPECT_TRUE(seen().empty());
    EXPECT_EQ(scanner.scan(R"({"a":1,"b":})"), std::nullopt);
    EXPECT_EQ(scanner.scan(R"({"a":1})"), JsonValueKind::object);
    EXPECT_EQ(seen(), (Seen{{"a", false, "1", JsonValueKind::number}}));
}

TEST(JsonScanner, NonNegativeIntegersReadAsTheLibraryReadsThem) {
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"0", 0},          {"-0", 0},          {"4242", 4242}, {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt}, {"-1", std::nullopt}, {"1.0", std::nullopt}, {"1e3", std::nullopt},
        {"-0.0", std::nullopt},
    };
    for (const auto& [raw, want] : cases) {
        EXPECT_EQ(json_non_negative_integer(raw), want) << raw;
        // The same verdict the parsed value gives.
        const Json j = Json::parse(raw);
        const bool library = j.is_number_unsigned() || (j.is_number_integer() && j.get<std::int64_t>() >= 0);
        EXPECT_EQ(library, want.has_value()) << raw;
    }
}

// Nesting past JSON_MAX_DEPTH is refused as the parser refuses it (the limit
// itself is tested with parse_json in json_depth_test).
TEST(JsonScanner, DeepNestingIsRefusedLikeTheParserRefusesIt) {
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    JsonScanner scanner;
    EXPECT_EQ(scanner.scan(deep), std::nullopt);
    EXPECT_EQ(library_kind(deep), std::nullopt);
    EXPECT_EQ(scanner.scan(deep.substr(1)), std::nullopt);
}

}  // namespace
}  // namespace plim
