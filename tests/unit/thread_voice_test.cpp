#include <gtest/gtest.h>

#include <set>

#include "speech/service.hpp"
#include "speech/thread_voice.hpp"

namespace plim {
namespace {

TEST(ThreadVoice, ChoiceFollowsOptionPinModeAndLabel) {
    PlayConfig config;
    config.voice_palette = {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7"};
    config.voice_pins = {{"build", "pinned"}};
    const auto none = std::optional<std::string>();
    const auto given = std::optional<std::string>("chosen");
    struct Case {
        const char* what;
        std::optional<std::string> voice;
        std::optional<std::string> thread;
        ThreadVoices mode;
        std::string want;
    } cases[] = {
        {"--voice beats the pin", given, "build", ThreadVoices::Auto, "chosen"},
        {"--voice beats the palette", given, "docs", ThreadVoices::Auto, "chosen"},
        {"no thread: the default voice", none, none, ThreadVoices::Auto, DEFAULT_VOICE},
        {"off: the default voice", none, "docs", ThreadVoices::Off, DEFAULT_VOICE},
        {"a pin counts without auto", none, "build", ThreadVoices::Off, "pinned"},
        {"pins match the whole label", none, "Build", ThreadVoices::Off, DEFAULT_VOICE},
        // Slots from `printf %s LABEL | sha256sum`: first 16 hex digits mod 8. A
        // label must keep its voice from one version to the next.
        {"auto: docs", none, "docs", ThreadVoices::Auto, "p1"},
        {"auto: code review", none, "code review", ThreadVoices::Auto, "p3"},
        {"auto: an empty label is a label", none, "", ThreadVoices::Auto, "p4"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_voice(c.voice, c.thread, c.mode, config), c.want) << c.what;

    // Without a palette of its own the file's rule uses the default one.
    config.voice_palette.clear();
    EXPECT_EQ(choose_voice(none, "build2", ThreadVoices::Auto, config),
              DEFAULT_VOICE_PALETTE[palette_slot("build2", DEFAULT_VOICE_PALETTE.size())]);
}

// Threads named alike still spread over the palette: a hash whose low bits
// followed only the last byte, or the length, would put these together.
TEST(ThreadVoice, LabelsNamedAlikeSpreadOverThePalette) {
    std::set<std::size_t> slots;
    for (const char* label : {"agent-1", "agent-2", "agent-3", "agent-4", "agent-5", "agent-6", "agent-7", "agent-8",
                              "agent-9", "agent-10", "agent-11", "agent-12"})
        slots.insert(palette_slot(label, DEFAULT_VOICE_PALETTE.size()));
    EXPECT_GE(slots.size(), 6u);
    std::set<std::string> distinct(DEFAULT_VOICE_PALETTE.begin(), DEFAULT_VOICE_PALETTE.end());
    EXPECT_EQ(distinct.size(), DEFAULT_VOICE_PALETTE.size());
    EXPECT_FALSE(distinct.contains(DEFAULT_VOICE));
}

}  // namespace
}  // namespace plim
