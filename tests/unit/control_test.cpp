/*
 * Tests how a control action is put into a request's query and which action names are accepted.
 */
#include <gtest/gtest.h>

#include "commands/control.hpp"

namespace plim {
namespace {

TEST(ControlAction, TravelsAsTypedSaveWhatWouldBreakTheRequestLine) {
    // Only bytes that would break the request line are percent-encoded with uppercase hex: space,
    // '#', control bytes, NUL, and bytes of 0x7F and above. Other punctuation, '%' included,
    // passes as typed.
    const std::pair<std::string, std::string> cases[] = {
        {"replay", "replay"},
        {"Toggle", "Toggle"},
        {"", ""},
        {"play now", "play%20now"},
        {"a#b", "a%23b"},
        {"x\r\nHost: evil", "x%0D%0AHost:%20evil"},
        {std::string("nul\0", 4), "nul%00"},
        {"\x7f", "%7F"},
        {"pausé", "paus%C3%A9"},
        {"\xff", "%FF"},
        {"%41&cmd=x?y/\"<>{|}\\^`~", "%41&cmd=x?y/\"<>{|}\\^`~"},
    };
    for (const auto& [action, want] : cases) EXPECT_EQ(action_query_text(action), want) << action;
}

TEST(ControlAction, OnlyTheFourThePageRunsAndTheSkipInAnyCase) {
    for (const char* known : {"replay", "play", "pause", "toggle", "PAUSE", "Toggle", "rEpLaY", "skip", "SKIP"})
        EXPECT_TRUE(is_control_action(known)) << known;
    EXPECT_TRUE(is_skip_action("Skip"));
    EXPECT_FALSE(is_skip_action("skips"));
    for (const char* other : {"", "bogus", "pla", "plays", " play", "pause ", "stop", "replay\n", "pausé", "PAUSÉ"})
        EXPECT_FALSE(is_control_action(other)) << other;
}

}  // namespace
}  // namespace plim
