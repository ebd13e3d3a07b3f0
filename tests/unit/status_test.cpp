/*
 * Checks the status command's text helpers: seconds_text turns milliseconds into the shortest
 * seconds string, now_playing_line turns a player state JSON body into one line for a given port,
 * and format_status renders a StatusView with its queue, drainer and surface lines. Each test
 * feeds fixed inputs and compares whole strings or looks for substrings with find.
 */
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "commands/status.hpp"

namespace plim {
namespace {

// Values are milliseconds; trailing zeros are dropped, negative zero prints as 0, and large values
// print as full digits rather than in exponent form, so 1e21 ms gives 1000000000000000000.
TEST(StatusText, SecondsInTheirShortestForm) {
    const std::pair<double, std::string> cases[] = {
        {3200, "3.2"},   {10000, "10"},       {0, "0"},           {-0.0, "0"},       {1, "0.001"},
        {3340, "3.34"},  {1234567, "1234.567"}, {0.1, "0.0001"},  {-5, "-0.005"},    {1e21, "1000000000000000000"},
        {1.5, "0.0015"}, {18446744073709551615.0, "18446744073709552"},
    };
    for (const auto& [ms, want] : cases) EXPECT_EQ(seconds_text(ms), want) << ms;
}

// The time shown is last_ms, not reached_ms, and a clip name that is not a string is left out.
// Only a boolean true paused switches the icon, not 1. A body that fails to parse reads as idle,
// while valid JSON that is not an object reads as playing at 0s / 0s.
TEST(StatusText, NowPlayingFromTheStateBody) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"dur_ms":3340,"reached_ms":1500,"last_ms":1200,"done":false,"err":0,"clip":"reply.mp3","served":2})",
         "  ▶ now playing \"reply.mp3\" on :40123 — 1.2s / 3.34s"},
        {R"({"clip":"","last_ms":0,"dur_ms":0})", "  ▶ now playing on :40123 — 0s / 0s"},
        // Still loaded, but its verdict is decided (or nothing is loaded): idle.
        {R"({"clip":"reply.mp3","last_ms":3800,"dur_ms":3800,"idle":true})", "  (idle — no clip playing)"},
        {R"({"clip":"reply.mp3","last_ms":3800,"dur_ms":3800,"idle":false})",
         "  ▶ now playing \"reply.mp3\" on :40123 — 3.8s / 3.8s"},
        {R"({"clip":7,"last_ms":2.5,"dur_ms":null})", "  ▶ now playing on :40123 — 0.0025s / 0s"},
        // Paused by the listener or `control pause`: where it stopped.
        {R"({"clip":"reply.mp3","last_ms":6000,"dur_ms":9000,"paused":true,"idle":false})",
         "  ⏸ paused \"reply.mp3\" on :40123 — 6s / 9s"},
        {R"({"clip":"reply.mp3","last_ms":6000,"dur_ms":9000,"paused":1})",
         "  ▶ now playing \"reply.mp3\" on :40123 — 6s / 9s"},
        {R"("just text")", "  ▶ now playing on :40123 — 0s / 0s"},
        {"", "  (idle — no clip playing)"},
        {"{\"clip\":", "  (idle — no clip playing)"},
    };
    for (const auto& [body, want] : cases) EXPECT_EQ(now_playing_line(body, 40123), want) << body;
}

// A default view has no entries and no live drainer; each step changes the same view and renders
// it again.
TEST(StatusText, HintsFollowTheQueueAndTheDrainer) {
    StatusView view;
    const auto empty = format_status(view);
    EXPECT_NE(empty.find("# hint: queue is empty"), std::string::npos);
    EXPECT_EQ(empty.find("NO drainer"), std::string::npos);

    view.entries = {std::nullopt};
    const auto waiting = format_status(view);
    EXPECT_NE(waiting.find("  0. ?  (next up)\n# hint: clips play oldest-first"), std::string::npos) << waiting;
    EXPECT_NE(waiting.find("# hint: clips are waiting but NO drainer is alive"), std::string::npos);

    // An empty second field still renders the bare v after the pid.
    view.live_drainer = DrainerLock{41234, ""};
    const auto active = format_status(view);
    EXPECT_NE(active.find("  player/drainer: ACTIVE (pid 41234, v)\n"), std::string::npos) << active;
    EXPECT_EQ(active.find("NO drainer"), std::string::npos);
}

// The waiting-for-listener line replaces the idle line while a drainer is live and an entry waits.
// The loop copies the view, drops one of those two conditions, and expects the idle line back and
// the failure text gone.
TEST(StatusText, AClipWaitingAtTheFrontIsNoIdlePlayer) {
    StatusView view;
    view.live_drainer = DrainerLock{41234, "1"};
    view.entries = {std::nullopt};
    view.surface_failure = "wendral surface (plim-cli not found on PATH)";
    const auto waiting = format_status(view);
    EXPECT_EQ(waiting.find(IDLE_NOW_PLAYING), std::string::npos) << waiting;
    EXPECT_NE(waiting.find("  ◌ waiting for a listener — the clip at the front plays once a player page is open\n"
                           "  ! the player could not open its page: wendral surface (plim-cli not found on PATH)\n"
                           "  queue: 1 clip(s) waiting\n"),
              std::string::npos)
        << waiting;
    // Playing it, or with nothing queued, the usual lines; no drainer: nothing waits for a listener.
    for (const auto& change : std::vector<std::function<void(StatusView&)>>{
             [](StatusView& v) { v.entries.clear(); }, [](StatusView& v) { v.live_drainer.reset(); }}) {
        StatusView other = view;
        change(other);
        const auto text = format_status(other);
        EXPECT_NE(text.find(std::string(IDLE_NOW_PLAYING) + "\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("could not open"), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace plim
