/*
 * Tests the splitting of text into speech chunks and the small pieces around a synthesis request.
 * A table of inputs checks the exact chunks that split_text returns. A generated run of sentences
 * checks the chunk limit, the sentence-end boundaries, greedy packing and that joining the chunks
 * rebuilds the text. The remaining tests pin down header filtering, which HTTP statuses count as
 * transient, the JSON request body, the combined clip hash and the result line printed by `say`.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "base/utf8.hpp"
#include "commands/say.hpp"
#include "speech/synthesis.hpp"

namespace plim {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

std::string join(const std::vector<std::string>& chunks) {
    return std::accumulate(chunks.begin(), chunks.end(), std::string());
}

using Chunks = std::vector<std::string>;

TEST(SplitText, Table) {
    // Two leading spaces, 356 letters and " \n" make 360 characters, the limit the first case
    // names; the é case reaches 360 characters with 720 bytes.
    const std::string a356 = repeat("a", 356);
    const std::string e360 = repeat("é", 360);  // characters, not bytes
    struct Case {
        const char* what;
        std::string text;
        Chunks chunks;
    } cases[] = {
        {"exactly the limit goes whole, spacing kept", "  " + a356 + " \n", {"  " + a356 + " \n"}},
        {"the limit counts characters", e360, {e360}},
        {"a lone word over the limit is sent whole", repeat("x", 400), {repeat("x", 400)}},
        {"one over the limit splits at the sentence end", "Hi! " + repeat("b", 356) + ".",
         {"Hi!", " " + repeat("b", 356) + "."}},
        {"decimals and dotted words are not sentence ends",
         "Version 3.14 is out. a.b " + repeat("c", 340) + " end.",
         {"Version 3.14 is out.", " a.b " + repeat("c", 340) + " end."}},
        {"over-long sentence packs words with single spaces, line breaks included",
         repeat("a", 179) + "\n\n" + repeat("b", 180) + " \t " + repeat("c", 10),
         {repeat("a", 179) + " " + repeat("b", 180), repeat("c", 10)}},
        {"Unicode white space separates words and ends sentences",
         "One!\u00a0" + repeat("w", 200) + "\u3000" + repeat("v", 200) + "\u2029",
         {"One!", repeat("w", 200), repeat("v", 200)}},
        {"a long sentence flushes the open chunk, later sentences start afresh",
         "Short one. " + repeat("long ", 80) + "end. Tail? ",
         {"Short one.", repeat("long ", 71) + "long", repeat("long ", 8) + "end.", " Tail?"}},
        {"white space alone comes back whole", repeat(" ", 400), {repeat(" ", 400)}},
    };
    // Whole vectors are compared, so where white space lands matters: "Hi! " plus 356 letters plus
    // "." is 361 characters, and the space after "Hi!" opens the second chunk instead of closing
    // the first.
    for (const auto& c : cases) EXPECT_EQ(split_text(c.text), c.chunks) << c.what;
}

TEST(SplitText, ShortSentencesPackUpToTheLimitAndConcatenateBack) {
    std::string text;
    // Every third sentence ends "ends!\n" instead of " is here. ", so chunk boundaries meet both
    // spaces and line breaks.
    for (int i = 1; i <= 60; ++i) text += "Sentence number " + std::to_string(i) + (i % 3 ? " is here. " : " ends!\n");
    text += "Last one?  \n\t ";
    const Chunks chunks = split_text(text);
    // Sixty sentences of about 25 characters each run well past one chunk, so packing must split
    // several times.
    ASSERT_GT(chunks.size(), 3u);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_LE(scalar_count(chunks[i]), CHUNK_LIMIT);
        // Each chunk ends on its sentence mark, which pushes the white space that follows onto the
        // start of the next chunk.
        EXPECT_TRUE(std::string_view(".!?").find(chunks[i].back()) != std::string_view::npos) << chunks[i];
        // Packing is greedy: the next sentence would not have fitted.
        if (i + 1 < chunks.size()) {
            const std::string& next = chunks[i + 1];
            // The prefix up to and including the next chunk's first sentence mark is that chunk's
            // first sentence with its leading white space, so its length shows what the packer
            // turned down.
            EXPECT_GT(scalar_count(chunks[i]) + scalar_count(next.substr(0, next.find_first_of(".!?") + 1)),
                      CHUNK_LIMIT);
        }
    }
    // The white space after "Last one?" belongs to no sentence and is dropped, so the chunks
    // rebuild the text only up to its last '?'.
    EXPECT_EQ(join(chunks), text.substr(0, text.rfind('?') + 1));
}

TEST(SynthPieces, HeaderValuesAndStatuses) {
    struct HeaderCase {
        std::optional<std::string> value;
        std::string used;
    } headers[] = {
        {std::nullopt, ""}, {"", ""}, {"hit", "hit"}, {"a\tb ~", "a\tb ~"}, {"caf\xc3\xa9", ""}, {"a\x7f", ""},
        {"a\nb", ""},
    };
    // An absent or empty value gives ""; printable ASCII and tab pass, while a non-ASCII byte, DEL
    // or a line break empties the whole value instead of being stripped.
    for (const auto& h : headers) EXPECT_EQ(usable_header_value(h.value), h.used) << h.value.value_or("(absent)");

    // Only 408, 429 and 5xx count as transient here; other 4xx codes, 409 and 499 included, do
    // not.
    for (long s : {408L, 429L, 500L, 503L, 599L}) EXPECT_TRUE(is_transient_status(s)) << s;
    for (long s : {200L, 400L, 404L, 409L, 499L}) EXPECT_FALSE(is_transient_status(s)) << s;
}

TEST(SynthPieces, RequestBodyIsCompactWithSortedKeys) {
    // Keys come out in alphabetical order with no spaces, quotes and line breaks are JSON-escaped,
    // and the flag is a bare boolean.
    EXPECT_EQ(synth_request_body("Say \"hi\"\n", "en-GB-SoniaNeural", "+10%", false),
              R"({"apply_pronunciations":false,"rate":"+10%","text":"Say \"hi\"\n","voice":"en-GB-SoniaNeural"})");
    EXPECT_EQ(synth_request_body("é", "v", "r", true), "{\"apply_pronunciations\":true,\"rate\":\"r\",\"text\":\"é\",\"voice\":\"v\"}");
}

TEST(SynthPieces, ClipHashFollowsEveryChunk) {
    struct Case {
        Chunks hashes;
        std::string want;
    };
    const std::vector<Case> cases{
        {{"abc"}, "abc"},  // one chunk: the service's value as sent
        {{""}, ""},
        {{"a", "b"}, "911169ddaaf146aff539f58c26c489af3b892dff0fe283c1c264c65ae5aa59a2"},
        {{"a", "", "c"}, ""},  // a chunk without a hash
    };
    // One chunk passes its hash through unchanged, and any empty hash empties the result; several
    // hashes give one 64-hex-digit value.
    for (const auto& c : cases) EXPECT_EQ(clip_hash_of_chunks(c.hashes), c.want) << join(c.hashes);
    // Moving a boundary between chunks changes the result, so the hashes are not simply
    // concatenated before they are combined.
    EXPECT_NE(clip_hash_of_chunks({"ab", "c"}), clip_hash_of_chunks({"a", "bc"}));
}

TEST(SayPieces, ResultLineShowsTwelveHashCharacters) {
    // A 40-character hash is cut to its first 12 characters; a shorter hash, an empty cache field
    // or "1 bytes" is printed as it is.
    EXPECT_EQ(say_result_line("out/r.mp3", 9000, "hit", std::string(40, 'f')),
              "→ out/r.mp3 (9000 bytes, cache=hit, hash=ffffffffffff)\n");
    EXPECT_EQ(say_result_line("r", 0, "", "abc"), "→ r (0 bytes, cache=, hash=abc)\n");
    EXPECT_EQ(say_result_line("r.mp3", 1, "miss", ""), "→ r.mp3 (1 bytes, cache=miss, hash=)\n");
}

}  // namespace
}  // namespace plim
