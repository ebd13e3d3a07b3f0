#include <gtest/gtest.h>

#include "playground/pronunciations.hpp"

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
        // Full mappings, not one code point at a time: the dotted capital I
        // keeps its dot, and a capital sigma that ends a word is the final form.
        {"İ", "i\xCC\x87"},
        {"İSTANBUL", "i\xCC\x87stanbul"},
        {"ΟΔΟΣ", "οδος"},
        {"ΟΔΟΣ ΚΑΙ ΣΑΣ", "οδος και σας"},
        {"ΟΔΟΣ.", "οδος."},            // a full stop may follow inside the word's end
        {"ΟΔΟ\xCC\x81Σ", "οδο\xCC\x81ς"},  // a combining mark between is ignored
        {"ΟΔΟΣ'Α", "οδοσ'α"},          // a letter after the apostrophe: mid-word
        {"Σ", "σ"},                    // no letter before: not a word's end
        {"ΣΑ", "σα"},
        {"1Σ", "1σ"},
    };
    for (const auto& c : cases) EXPECT_EQ(unicode_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace plim
