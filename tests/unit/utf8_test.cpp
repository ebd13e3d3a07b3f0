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

}  // namespace
}  // namespace plim
