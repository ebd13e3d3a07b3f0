#include <gtest/gtest.h>

#include "server/pronunciations.hpp"

namespace plim {
namespace {

TEST(Pronunciations, UnicodeLowerCasing) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"Plim-TTS", "plim-tts"},
        {"ÄÖÜ Éclair", "äöü éclair"},
        {"КЕСТРУМ", "кеструм"},
        {"ΑΒΓ", "αβγ"},
        {"日本 123", "日本 123"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace plim
