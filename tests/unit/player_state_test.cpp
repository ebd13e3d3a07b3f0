/*
 * Unit tests for PlayerState: raise_reached must keep the largest value even when four threads
 * race, and the timeline keeps only the newest TIMELINE_MAX entries. An injected command stays
 * stored and advances seq across clip loads. load_clip clears per-clip telemetry but keeps the
 * queue, served and poll counters.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "player/player_state.hpp"

namespace plim {
namespace {

TEST(PlayerState, ReachedIsAMaximumEvenUnderConcurrentWriters) {
    PlayerState s;
    s.raise_reached(2500);
    // A smaller later value must not lower the stored maximum.
    s.raise_reached(1000);
    EXPECT_EQ(s.reached_ms.load(), 2500u);

    std::vector<std::thread> writers;
    for (int w = 0; w < 4; ++w)
        writers.emplace_back([&s, w] {
            for (std::uint64_t v = 1; v <= 5000; ++v) s.raise_reached(v * 4 + static_cast<std::uint64_t>(w));
        });
    for (auto& t : writers) t.join();
    // Writer w=3 at v=5000 writes 5000*4+3 = 20003, the largest value any thread writes.
    EXPECT_EQ(s.reached_ms.load(), 5000u * 4 + 3);
}

TEST(PlayerState, TimelineKeepsTheNewestSixty) {
    PlayerState s;
    // Sixty-one entries into sixty slots drop e=1, so the oldest kept is e=2.
    for (int i = 1; i <= 61; ++i) s.add_timeline("e=" + std::to_string(i));
    const auto t = s.timeline();
    ASSERT_EQ(t.size(), TIMELINE_MAX);
    EXPECT_EQ(t.front(), "e=2");
    EXPECT_EQ(t.back(), "e=61");
    EXPECT_EQ(join_timeline({"a=1", "b=2"}), "a=1 | b=2");
    EXPECT_EQ(join_timeline({}), "");
}

TEST(PlayerState, InjectStoresThenCountsAndIsNeverCleared) {
    PlayerState s;
    EXPECT_EQ(s.command(), "");
    s.inject("replay");
    s.inject("replay");
    EXPECT_EQ(s.seq.load(), 2u);
    EXPECT_EQ(s.command(), "replay");
    CurrentClip next;
    next.name = "b.mp3";
    next.id = 2;
    // Loading a clip touches neither the pending command nor seq.
    load_clip(s, next);
    EXPECT_EQ(s.command(), "replay");
    EXPECT_EQ(s.seq.load(), 2u);
}

TEST(PlayerState, LoadClipResetsPerClipTelemetryOnly) {
    PlayerState s;
    EXPECT_EQ(s.current().id, 0u);
    EXPECT_EQ(s.current().words, "[]");
    ASSERT_NE(s.current().audio, nullptr);
    // No poll has been recorded yet, so there is no age.
    EXPECT_FALSE(s.poll_age_ms(1000).has_value());

    s.dur_ms = 9000;
    s.raise_reached(4000);
    s.last_ms = 4000;
    s.err = 3;
    s.done = true;
    s.queued = 2;
    s.served = 5;
    s.last_poll_ms = 1000;
    s.add_timeline("ev=play");

    auto audio = std::make_shared<const std::string>("ID3 bytes");
    load_clip(s, CurrentClip{.name = "reply.mp3", .meta = "m", .label = "l", .words = "[\"hi\"]", .audio = audio, .id = 7});
    EXPECT_EQ(s.dur_ms.load(), 0u);
    EXPECT_EQ(s.reached_ms.load(), 0u);
    EXPECT_EQ(s.last_ms.load(), 0u);
    EXPECT_EQ(s.err.load(), 0u);
    EXPECT_FALSE(s.done.load());
    EXPECT_TRUE(s.timeline().empty());
    EXPECT_EQ(s.queued.load(), 2u);
    EXPECT_EQ(s.served.load(), 5u);
    EXPECT_EQ(s.last_poll_ms.load(), 1000u);

    const CurrentClip c = s.current();
    EXPECT_EQ(c.id, 7u);
    EXPECT_EQ(c.name, "reply.mp3");
    EXPECT_EQ(c.words, "[\"hi\"]");
    EXPECT_EQ(c.audio.get(), audio.get());  // shared, not copied
    EXPECT_EQ(s.current_id(), 7u);

    // The age is now minus last_poll_ms: 1250 - 1000 = 250.
    EXPECT_EQ(s.poll_age_ms(1250), 250u);
    // An earlier now clamps to zero instead of wrapping the unsigned difference.
    EXPECT_EQ(s.poll_age_ms(900), 0u);  // clock went backwards
}

}  // namespace
}  // namespace plim
