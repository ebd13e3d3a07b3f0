// The waits around each clip, driven through a fake clock: a simulated page
// polls every 700 ms and reports positions as a function of simulated time,
// so ten minutes of audience wait run in milliseconds.
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>

#include <fmt/core.h>

#include "events/event_log.hpp"
#include "player/supervision.hpp"
#include "player/verdict.hpp"
#include "support/fake_clock.hpp"
#include "support/test_env.hpp"

namespace plim {
namespace {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr milliseconds PAGE_POLL{700};

// The drainer's side of one clip: its player state, clock, lock and surface.
// Simulated times are measured from the world's creation.
struct World {
    PlayerState state;
    test::FakeClock clock;
    bool lock = true;
    std::vector<milliseconds> offers;  // simulated times of surface offers
    Supervision sup{clock, [this] { return lock; }, [this] { offers.push_back(clock.elapsed()); }};

    // The page polls at every 700 ms tick; this is the latest at or before t.
    static milliseconds tick(milliseconds t) { return t / PAGE_POLL * PAGE_POLL; }
    void poll_at(milliseconds t) {
        state.last_poll_ms = test::FakeClock::WALL_START_MS + static_cast<std::uint64_t>(tick(t).count());
    }
    // A poll that also reports the position, playing from `loaded` and frozen at `freeze`.
    void poll_with_position(milliseconds t, milliseconds loaded, std::uint64_t freeze) {
        poll_at(t);
        if (tick(t) > loaded) state.raise_reached(std::min<std::uint64_t>((tick(t) - loaded).count(), freeze));
    }

    void load(std::uint64_t id, std::uint64_t dur_ms = 0) {
        CurrentClip clip;
        clip.id = id;
        clip.name = "reply.mp3";
        load_clip(state, clip);
        state.dur_ms = dur_ms;
    }

    // Runs play_and_wait: what it wrote to stderr and how long it took.
    std::pair<std::string, milliseconds> play(std::uint64_t id) {
        const milliseconds begin = clock.elapsed();
        ::testing::internal::CaptureStderr();
        play_and_wait(state, id, sup);
        return {::testing::internal::GetCapturedStderr(), clock.elapsed() - begin};
    }
};

class Supervise : public ::testing::Test, protected World {
protected:
    test::TestEnv env;
    test::ScopedEnv scoped_env;
    void SetUp() override { scoped_env.set("HOME", env.home); }

    static std::vector<Json> events(std::string_view k) {
        std::vector<Json> out;
        for (const auto& line : read_event_lines())
            if (auto rec = parse_event_line(line); rec && (*rec)["kind"] == k) out.push_back(*rec);
        return out;
    }
};

TEST_F(Supervise, AudienceIsLiveNeedsThreeYoungPolls) {
    struct Case {
        const char* what;
        std::optional<std::int64_t> last_poll_before_ms;  // nothing: never polled
        bool keeps_polling;
        bool live;
        std::size_t sleeps;
    };
    const Case cases[] = {
        {"page polling every 700 ms", 0, true, true, 2},
        {"never polled", std::nullopt, false, false, 0},
        {"last poll exactly LIVE_POLL_AGE ago", 2500, false, false, 0},
        {"stopped 2 s ago: fails at the second check", 2000, false, false, 1},
        {"one poll just now, then silence: still young at 1.8 s", 0, false, true, 2},
    };
    for (const auto& c : cases) {
        PlayerState page;
        test::FakeClock fake;
        if (c.last_poll_before_ms)
            page.last_poll_ms = static_cast<std::uint64_t>(static_cast<std::int64_t>(fake.wall_ms()) - *c.last_poll_before_ms);
        if (c.keeps_polling) fake.on_advance = [&](milliseconds) { page.last_poll_ms = fake.wall_ms(); };
        EXPECT_EQ(audience_is_live(page, fake), c.live) << c.what;
        EXPECT_EQ(fake.sleeps.size(), c.sleeps) << c.what;
        for (auto s : fake.sleeps) EXPECT_EQ(s, LIVE_CHECK_GAP) << c.what;
    }
}

TEST_F(Supervise, LivePageProceedsWithoutAnyEvent) {
    clock.on_advance = [&](milliseconds t) { poll_at(t); };
    poll_at(0ms);
    EXPECT_TRUE(wait_for_audience(state, sup, env.root / "queue"));
    EXPECT_EQ(clock.elapsed(), 1800ms);
    EXPECT_TRUE(offers.empty());
    EXPECT_TRUE(read_event_lines().empty());
}

// The playing page that has kept polling, a moment ago too, needs no
// checks; a new page, one back from a silence, or one that said it is
// leaving still gets all three.
TEST_F(Supervise, ASteadyPageIsLiveAtOnce) {
    constexpr std::uint64_t quiet = 2500;
    const auto wall = [&] { return clock.wall_ms(); };
    struct Case {
        const char* what;
        std::vector<std::pair<std::int64_t, const char*>> polls;  // ms before now, page
        bool leaves;
        bool steady;
    } const cases[] = {
        {"polling for 2.1 s, last 0.7 s ago", {{2800, "a"}, {2100, "a"}, {1400, "a"}, {700, "a"}}, false, true},
        {"new: polling for 1.4 s", {{2100, "a"}, {1400, "a"}, {700, "a"}}, false, false},
        {"quiet for 1.2 s", {{3500, "a"}, {2800, "a"}, {2100, "a"}, {1200, "a"}}, false, false},
        {"a gap of 2.6 s before", {{4700, "a"}, {2100, "a"}, {1400, "a"}, {700, "a"}}, false, false},
        {"said it is leaving", {{2800, "a"}, {2100, "a"}, {1400, "a"}, {700, "a"}}, true, false},
        {"another page took over", {{2800, "a"}, {2100, "b"}, {1400, "b"}, {700, "b"}}, false, false},
    };
    for (const auto& c : cases) {
        PlayerState page;
        for (const auto& [before, id] : c.polls) {
            const std::uint64_t at = wall() - static_cast<std::uint64_t>(before);
            // "b" takes over only once "a" has been quiet long enough.
            page.claim_playing_page(id, at, std::string_view(id) == "b" ? 0 : quiet);
            page.last_poll_ms = at;
        }
        if (c.leaves) page.note_page_leaving("a");
        EXPECT_EQ(page.playing_page_is_steady(wall(), 1000, 1800), c.steady) << c.what;
    }

    // Steady: no sleep, no event. After it leaves: the three checks, which it
    // fails at once, its last poll however recent.
    for (const std::int64_t before : {2800, 2100, 1400, 700}) {
        state.claim_playing_page("a", wall() - static_cast<std::uint64_t>(before), quiet);
        state.last_poll_ms = wall() - static_cast<std::uint64_t>(before);
    }
    EXPECT_TRUE(wait_for_audience(state, sup, env.root / "queue"));
    EXPECT_EQ(clock.elapsed(), 0ms);
    EXPECT_TRUE(read_event_lines().empty());
    state.note_page_leaving("a");
    lock = false;  // ends the wait for a listener at its first round
    EXPECT_FALSE(wait_for_audience(state, sup, env.root / "queue"));
    EXPECT_EQ(events(kind::AUDIENCE_WAIT).size(), 1u);
    EXPECT_TRUE(clock.sleeps.empty());
    // Another page need not wait for the one that left to fall quiet.
    EXPECT_TRUE(state.claim_playing_page("b", wall(), quiet));
    EXPECT_FALSE(state.playing_page_left());
}

TEST_F(Supervise, NeverPollingPageIsReofferedThenPlayedAnywayThenSkipped) {
    const auto queue = env.root / "queue";
    test::write_text(queue / "00000000000000000001-0000001.json", "{}");
    test::write_text(queue / "00000000000000000002-0000001.json", "{}");
    test::write_text(queue / ".00000000000000000003-0000001.tmp", "{}");

    EXPECT_TRUE(wait_for_audience(state, sup, queue));
    ASSERT_EQ(events(kind::AUDIENCE_WAIT).size(), 1u);
    EXPECT_EQ(events(kind::AUDIENCE_WAIT)[0]["poll_age_ms"], 9223372036854775807ull);
    ASSERT_EQ(events(kind::AUDIENCE_TIMEOUT).size(), 1u);
    EXPECT_EQ(events(kind::AUDIENCE_TIMEOUT)[0]["waited_s"], 600);
    EXPECT_TRUE(events(kind::AUDIENCE_OK).empty());
    EXPECT_GE(clock.elapsed(), 600s);
    EXPECT_LT(clock.elapsed(), 600s + AUDIENCE_WAIT_STEP);
    EXPECT_EQ(state.queued.load(), 1u);  // the clip behind the one about to play

    // Offered at once, then each time more than 15 s passed since the last offer.
    ASSERT_GE(offers.size(), 2u);
    EXPECT_EQ(offers[0], 0ms);
    for (std::size_t i = 1; i < offers.size(); ++i) {
        EXPECT_GT(offers[i] - offers[i - 1], AUDIENCE_REOFFER);
        EXPECT_LE(offers[i] - offers[i - 1], AUDIENCE_REOFFER + AUDIENCE_WAIT_STEP);
    }
    EXPECT_EQ(offers.size(), 39u);  // 600 s / 15.4 s, plus the first

    offers.clear();
    load(1);
    const milliseconds loaded = clock.elapsed();
    const auto [err, took] = play(1);
    EXPECT_EQ(err, "# clip never started within 28s (even after re-opening the tab) — skipping so the queue advances\n");
    EXPECT_GE(took, NEVER_STARTED);
    EXPECT_LT(took, NEVER_STARTED + PLAY_STEP);

    const auto reopens = events(kind::PLAYER_REOPEN);
    ASSERT_EQ(reopens.size(), 2u);
    ASSERT_EQ(offers.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(reopens[i]["id"], 1);
        EXPECT_EQ(reopens[i]["poll_age_ms"], 18446744073709551615ull);
        EXPECT_EQ(reopens[i]["attempt"], i + 1);
    }
    EXPECT_EQ(offers[0] - loaded, REOPEN_GAP + PLAY_STEP);  // the first look past the gap
    EXPECT_EQ(offers[1] - loaded, 2 * (REOPEN_GAP + PLAY_STEP));
}

TEST_F(Supervise, PageThatComesBackEndsTheAudienceWait) {
    clock.on_advance = [&](milliseconds t) {
        if (t >= 40s) poll_at(t);
    };
    EXPECT_TRUE(wait_for_audience(state, sup, env.root / "queue"));
    ASSERT_EQ(events(kind::AUDIENCE_OK).size(), 1u);
    EXPECT_EQ(events(kind::AUDIENCE_OK)[0]["waited_s"], clock.elapsed().count() / 1000);
    EXPECT_GE(clock.elapsed(), 40s + 2 * LIVE_CHECK_GAP);
    EXPECT_LT(clock.elapsed(), 40s + 2 * LIVE_CHECK_GAP + AUDIENCE_WAIT_STEP);
    EXPECT_TRUE(events(kind::AUDIENCE_TIMEOUT).empty());
    EXPECT_EQ(offers.size(), 3u);  // at 0, 15.4 s and 30.8 s
    EXPECT_EQ(events(kind::AUDIENCE_WAIT)[0]["poll_age_ms"], 9223372036854775807ull);
}

TEST_F(Supervise, TheDrainersOwnOpeningCountsAsTheFirstOffer) {
    // The drainer opened the surface a moment ago; its page comes up 5 s
    // later. Offering again at once would restart a browser window on its way.
    const Supervision opened{clock, [this] { return lock; }, [this] { offers.push_back(clock.elapsed()); },
                             clock.mono_now()};
    clock.on_advance = [&](milliseconds t) {
        if (t >= 5s) poll_at(t);
    };
    EXPECT_TRUE(wait_for_audience(state, opened, env.root / "queue"));
    EXPECT_EQ(events(kind::AUDIENCE_OK).size(), 1u);
    EXPECT_TRUE(offers.empty());

    // A page that never comes: offered again once AUDIENCE_REOFFER has passed since the opening.
    offers.clear();
    clock.on_advance = nullptr;
    state.last_poll_ms = 0;
    const milliseconds begin = clock.elapsed();
    const Supervision later{clock, [&] { return clock.elapsed() - begin < 32s; },
                            [this] { offers.push_back(clock.elapsed()); }, clock.mono_now()};
    EXPECT_FALSE(wait_for_audience(state, later, env.root / "queue"));
    ASSERT_EQ(offers.size(), 2u);
    EXPECT_GT(offers[0] - begin, AUDIENCE_REOFFER);
    EXPECT_LE(offers[0] - begin, AUDIENCE_REOFFER + AUDIENCE_WAIT_STEP);
}

TEST_F(Supervise, LostLockEndsBothWaits) {
    clock.on_advance = [&](milliseconds t) {
        if (t >= 5s) lock = false;
    };
    EXPECT_FALSE(wait_for_audience(state, sup, env.root / "queue"));
    EXPECT_LT(clock.elapsed(), 5s + AUDIENCE_WAIT_STEP);
    EXPECT_TRUE(events(kind::AUDIENCE_TIMEOUT).empty());

    lock = true;
    load(4);
    clock.on_advance = [&](milliseconds t) {
        poll_at(t);
        if (t >= 20s) lock = false;
    };
    EXPECT_EQ(play(4).first, "");
    EXPECT_LT(clock.elapsed(), 20s + PLAY_STEP);

    // Another clip loaded meanwhile: nothing to wait for.
    lock = true;
    load(5);
    EXPECT_EQ(play(4), std::make_pair(std::string(), 0ms));
}

TEST_F(Supervise, PollingPageThatNeverStartsIsSkippedWithoutReoffers) {
    load(2);
    clock.on_advance = [&](milliseconds t) { poll_at(t); };
    const auto [err, took] = play(2);
    EXPECT_EQ(err, "# clip never started within 28s — skipping so the queue advances\n");
    EXPECT_GE(took, NEVER_STARTED);
    EXPECT_LT(took, NEVER_STARTED + PLAY_STEP);
    EXPECT_TRUE(offers.empty());
    EXPECT_TRUE(events(kind::PLAYER_REOPEN).empty());
}

TEST_F(Supervise, AMediaErrorEndsTheClipAtOnce) {
    // Before it ever started (a file the browser cannot decode), and midway.
    for (const std::uint64_t freeze : {std::uint64_t{0}, std::uint64_t{4000}}) {
        load(4 + freeze, 10000);
        const milliseconds loaded = clock.elapsed();
        clock.on_advance = [&](milliseconds t) {
            poll_with_position(t, loaded, freeze);
            if (t - loaded >= 2100ms + milliseconds(freeze)) state.err = 3;
        };
        const auto [err, took] = play(4 + freeze);
        EXPECT_EQ(err, "") << freeze;
        EXPECT_LT(took, 2100ms + milliseconds(freeze) + 2 * PLAY_STEP) << freeze;
    }
}

TEST_F(Supervise, StallWhileThePageStillPolls) {
    load(3, 60000);
    const milliseconds loaded = clock.elapsed();
    clock.on_advance = [&](milliseconds t) { poll_with_position(t, loaded, 41300); };
    const auto [err, took] = play(3);
    EXPECT_EQ(err, "# clip stalled at 41.3s (no progress 14s) — advancing queue\n");
    // The freeze is noticed at the first check after 41.3 s, the stall 14 s later.
    EXPECT_GE(took, 41300ms + STALL);
    EXPECT_LT(took, 41300ms + STALL + 2 * PLAY_STEP);
    EXPECT_TRUE(events(kind::OFFLINE_GRACE).empty());
}

TEST_F(Supervise, StallWhileOfflineGetsOneGraceUntilDurationPlusExtra) {
    struct Case {
        std::uint64_t dur_ms;
        std::uint64_t freeze_ms;  // a 700 ms tick: the page's last poll
        milliseconds stall_at;    // max(dur, GRACE_FLOOR) + GRACE_EXTRA after loading
    };
    const Case cases[] = {
        {60000, 41300, 105s},
        {10000, 7000, 65s},      // a short clip waits for the floor
        {400000, 280000, 445s},  // the grace runs past PLAY_CAP
    };
    for (const auto& c : cases) {
        std::filesystem::remove(state_dir() / EVENTS_FILE);
        World w;
        w.load(7, c.dur_ms);
        w.clock.on_advance = [&](milliseconds t) {
            if (World::tick(t) <= milliseconds(c.freeze_ms)) w.poll_with_position(t, 0ms, c.freeze_ms);
        };
        const auto [err, took] = w.play(7);
        EXPECT_EQ(err, fmt::format("# clip stalled at {:.1f}s (no progress 14s) — advancing queue\n", c.freeze_ms / 1000.0))
            << c.dur_ms;
        EXPECT_GE(took, c.stall_at) << c.dur_ms;
        EXPECT_LT(took, c.stall_at + GRACE_STEP) << c.dur_ms;
        const auto grace = events(kind::OFFLINE_GRACE);
        ASSERT_EQ(grace.size(), 1u) << c.dur_ms;
        EXPECT_EQ(grace[0]["id"], 7);
        EXPECT_EQ(grace[0]["reached_ms"], c.freeze_ms);
        EXPECT_EQ(grace[0]["dur_ms"], c.dur_ms);
    }
}

TEST_F(Supervise, PageThatReturnsFromOfflineAndReportsTheEnd) {
    load(8, 60000);
    const milliseconds loaded = clock.elapsed();
    clock.on_advance = [&](milliseconds t) {
        const milliseconds s = t - loaded;
        if (tick(s) <= 41300ms) poll_with_position(t, loaded, 41300);
        if (s >= 80s) {  // back online: the clip finished meanwhile
            poll_at(t);
            state.raise_reached(60000);
            state.done = true;
        }
    };
    const auto [err, took] = play(8);
    EXPECT_EQ(err, "");
    EXPECT_EQ(events(kind::OFFLINE_GRACE).size(), 1u);
    EXPECT_GE(took, 80s);
    EXPECT_LT(took, 80s + GRACE_STEP);
}

// The end report carries the page's final state: the wait is over the moment
// it arrives, with nothing slept after it.
TEST_F(Supervise, ReportedEndReturnsAtOnce) {
    load(9, 10000);
    const milliseconds loaded = clock.elapsed();
    clock.on_advance = [&](milliseconds t) {
        poll_with_position(t, loaded, 10000);
        if (t - loaded >= 10s) state.done = true;
    };
    const auto [err, took] = play(9);
    EXPECT_EQ(err, "");
    ASSERT_FALSE(clock.sleeps.empty());
    EXPECT_EQ(clock.sleeps.back(), PLAY_STEP);
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 10s + PLAY_STEP);
}

// A clip is followed for as long as it lasts (plus a margin for a late start
// and buffering), and at least PLAY_CAP; past that the loop leaves it without
// a line, however slowly the page still moves on.
TEST_F(Supervise, AClipIsFollowedForItsDurationPlusAMargin) {
    struct Case {
        const char* what;
        std::uint64_t dur_ms;
        bool reaches_the_end;
        milliseconds took;
    };
    const Case cases[] = {
        {"a 7-minute clip played to its end", 420000, true, 420s},
        {"a 7-minute clip playing at half speed", 420000, false, 420s + PLAY_MARGIN},
        {"a 15-minute clip playing at half speed", 900000, false, 900s + PLAY_MARGIN},
        {"a 200 s clip playing at half speed", 200000, false, PLAY_CAP},
        {"no duration reported", 0, false, PLAY_CAP},
        {"an absurd duration", std::numeric_limits<std::uint64_t>::max(), false, PLAY_LIMIT_MAX},
    };
    for (const auto& c : cases) {
        World w;
        w.load(11, c.dur_ms);
        w.state.mark_audio_served(11);
        w.clock.on_advance = [&](milliseconds t) {
            w.poll_at(t);
            const auto s = static_cast<std::uint64_t>(World::tick(t).count());
            w.state.raise_reached(c.reaches_the_end ? std::min(s, c.dur_ms) : s / 2);
            if (c.reaches_the_end && s >= c.dur_ms) w.state.done = true;
        };
        const auto [err, took] = w.play(11);
        EXPECT_EQ(err, "") << c.what;
        EXPECT_GE(took, c.took) << c.what;
        EXPECT_LT(took, c.took + PAGE_POLL + PLAY_STEP) << c.what;
        ::testing::internal::CaptureStderr();
        const Verdict verdict = decide_verdict(w.state, "long.mp3");
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(verdict == Verdict::ok, c.reaches_the_end) << c.what;
    }
}

// While a page that is still there says it is paused, the stall clock waits;
// the clip's overall limit does not, and a page that goes silent meets the
// offline rules as before.
TEST_F(Supervise, APauseIsNotAStall) {
    struct Case {
        const char* what;
        std::optional<milliseconds> resume_at;    // nothing: paused for good
        std::optional<milliseconds> silent_from;  // the page stops polling
        std::string err;
        milliseconds took;
    };
    constexpr milliseconds pause_at = 20s;
    const Case cases[] = {
        {"a 40 s pause, then played to the end", 60s, std::nullopt, "", 100s},
        {"paused for good: followed until the clip's limit", std::nullopt, std::nullopt, "", PLAY_CAP},
        {"paused, then the page goes silent", std::nullopt, 30s,
         "# clip stalled at 20.0s (no progress 14s) — advancing queue\n", 105s},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(state_dir() / EVENTS_FILE);
        World w;
        w.load(12, 60000);
        w.clock.on_advance = [&](milliseconds t) {
            const milliseconds s = World::tick(t);
            if (c.silent_from && s >= *c.silent_from) return;
            const bool held = s >= pause_at && (!c.resume_at || s < *c.resume_at);
            const milliseconds position = s < pause_at ? s : held ? pause_at : s - (*c.resume_at - pause_at);
            w.poll_at(t);
            w.state.paused = held;
            w.state.raise_reached(std::min<std::uint64_t>(position.count(), 60000));
            if (position >= 60s) w.state.done = true;
        };
        const auto [err, took] = w.play(12);
        EXPECT_EQ(err, c.err) << c.what;
        EXPECT_GE(took, c.took) << c.what;
        EXPECT_LT(took, c.took + PAGE_POLL + PLAY_STEP) << c.what;
        EXPECT_EQ(events(kind::OFFLINE_GRACE).size(), c.silent_from ? 1u : 0u) << c.what;
    }
}

}  // namespace
}  // namespace plim
