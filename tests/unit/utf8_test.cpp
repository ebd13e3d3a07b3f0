#include <gtest/gtest.h>

#include "base/utf8.hpp"

namespace plim {
namespace {

TEST(Utf8, Validity) {
    EXPECT_TRUE(is_valid_utf8("héllo ✓ 𝄞"));
    for (const char* bad : {"\xff", "a\xc3", "\xe0\x80\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf"})
        EXPECT_FALSE(is_valid_utf8(bad)) << bad;
}

TEST(Utf8, LossyReplacesEachBadRun) {
    EXPECT_EQ(utf8_lossy("a\xff" "b"), "a\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("a\xe2\x9c"), "a\xEF\xBF\xBD");  // truncated ✓
    EXPECT_EQ(utf8_lossy("ok ✓"), "ok ✓");
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
    EXPECT_EQ(trim_white_space("\u3000\u00a0 hi there\u2029\n"), "hi there");
    EXPECT_TRUE(is_blank(" \t\u200a\u0085"));
    EXPECT_FALSE(is_blank("\u200b"));  // zero width space is not White_Space
    EXPECT_EQ(scalar_count("a✓𝄞"), 3u);
}

// What reaches a terminal: controls escaped the way JSON writes them, stray
// bytes as \xNN, everything else (quotes, backslashes, non-ASCII) unchanged.
TEST(Utf8, TerminalTextEscapesControlCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"reply.mp3", "reply.mp3"},
        {"say \"hi\" \\ café ✓", "say \"hi\" \\ café ✓"},
        {"\x1b]0;pwned\x07", "\\u001b]0;pwned\\u0007"},
        {"\x1b[2J\x1b[H", "\\u001b[2J\\u001b[H"},
        {"a\nb\rc\td\be\ff", "a\\nb\\rc\\td\\be\\ff"},
        {std::string("nul\0x", 5), "nul\\u0000x"},
        {"del\x7f", "del\\u007f"},
        {"c1 \xc2\x9b" "31m \xc2\x85", "c1 \\u009b31m \\u0085"},  // CSI and NEL as characters
        {"bad\xff\x9b", "bad\\xff\\x9b"},                        // raw bytes an 8-bit terminal would obey
        {"\xc2\xa0nbsp", "\xc2\xa0nbsp"},                          // U+00A0 is no control
        // Bidirectional embeddings, overrides and isolates reorder what follows them on screen.
        {"a\u202ab\u202bc\u202cd\u202de\u202ef", "a\\u202ab\\u202bc\\u202cd\\u202de\\u202ef"},
        {"\u2066x\u2067y\u2068z\u2069", "\\u2066x\\u2067y\\u2068z\\u2069"},
        {"\u2029\u2065\u206a\u200f", "\u2029\u2065\u206a\u200f"},  // their neighbours stay as they are
    };
    for (const auto& [raw, shown] : cases) EXPECT_EQ(terminal_text(raw), shown) << raw;
}

// Messages keep their line breaks, paths stay on one line; in both, bytes
// that are not UTF-8 show as U+FFFD, as paths in messages always have.
TEST(Utf8, TerminalLinesAndPathsEscapeTheSameControls) {
    struct Case {
        std::string raw, lines, path;
    };
    const Case cases[] = {
        {"not a file: \x1b]0;T\x07\x1b[2Jx", "not a file: \\u001b]0;T\\u0007\\u001b[2Jx",
         "not a file: \\u001b]0;T\\u0007\\u001b[2Jx"},
        {"one\ntwo\r\n", "one\ntwo\\r\n", "one\\ntwo\\r\\n"},
        {"/tmp/caf\xe9\u202e3pm.mp3", "/tmp/caf\ufffd\\u202e3pm.mp3", "/tmp/caf\ufffd\\u202e3pm.mp3"},
        {"tab\there \u2068", "tab\\there \\u2068", "tab\\there \\u2068"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(terminal_lines(c.raw), c.lines) << c.raw;
        EXPECT_EQ(terminal_path(c.raw), c.path) << c.raw;
    }
}

}  // namespace
}  // namespace plim
