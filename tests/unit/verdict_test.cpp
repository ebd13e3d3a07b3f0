/*
 * Tests how a playback verdict is chosen from what the page reported, how decide_verdict prints
 * and logs it, and how a waiter reads the event log to confirm a clip. WithLog points HOME at a
 * fresh directory so that each test reads and writes its own event log. Confirm adds a FakeClock
 * whose on_advance callback appends records at chosen simulated times, which drives the polling in
 * wait_for_confirmation without real sleeping. It also captures the Exit status and both output
 * streams.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/error.hpp"
#include "events/event_log.hpp"
#include "player/verdict.hpp"
#include "support/fake_clock.hpp"
#include "support/test_env.hpp"

namespace plim {
namespace {

using namespace std::chrono_literals;

// The tolerance is 750 ms: at a 10 s duration, 9250 is ok and 9200 partial. A nonzero error beats
// everything, a reported end gives ok, and a zero position stays no_playback. That is why 500/0 is
// no_playback while 500/1 is ok, since 500 - 750 is below any reached position.
TEST(Verdict, ChosenFromWhatThePageReported) {
    struct Case {
        std::uint64_t dur_ms, reached_ms, err;
        bool done;
        Verdict expected;
    };
    const Case cases[] = {
        {10000, 9300, 0, false, Verdict::ok},       // 9.3 >= 10 - 0.75
        {10000, 9250, 0, false, Verdict::ok},       // exactly at the tolerance
        {10000, 9200, 0, false, Verdict::partial},
        {10000, 0, 0, false, Verdict::no_playback},
        {0, 0, 0, false, Verdict::no_playback},
        {0, 1, 0, false, Verdict::partial},         // no duration known: any position is partial
        {0, 5000, 0, true, Verdict::ok},
        {0, 0, 0, true, Verdict::ok},               // the page said it reached the end
        {10000, 10000, 4, true, Verdict::error},    // the error still stands at the end
        {10000, 9300, 3, false, Verdict::error},
        {0, 0, 2, false, Verdict::error},
        // A clip shorter than the tolerance that never played is not "ok".
        {500, 0, 0, false, Verdict::no_playback},
        {500, 1, 0, false, Verdict::ok},
    };
    // On a failure the message lists all four inputs, so the failing row can be found in the
    // table.
    for (const auto& c : cases)
        EXPECT_EQ(choose_verdict(c.dur_ms, c.reached_ms, c.err, c.done), c.expected)
            << c.dur_ms << " " << c.reached_ms << " " << c.err << " " << c.done;
    // The text form uses a hyphen where the enumerator has an underscore.
    EXPECT_EQ(verdict_text(Verdict::no_playback), "no-playback");
    EXPECT_EQ(verdict_text(Verdict::partial), "partial");

    // Skipped: ended early on purpose, whatever was heard of it; a clip heard
    // to its end, or failed by a media error, stays as it was.
    EXPECT_EQ(choose_verdict(10000, 4000, 0, false, true), Verdict::skipped);
    // With the fifth argument set, the clip is skipped even at 9300 of 10000, inside the tolerance
    // that would otherwise give ok.
    EXPECT_EQ(choose_verdict(10000, 9300, 0, false, true), Verdict::skipped);
    EXPECT_EQ(choose_verdict(0, 0, 0, false, true), Verdict::skipped);
    // A reported end still gives ok, and a media error still gives error, when the clip was
    // skipped.
    EXPECT_EQ(choose_verdict(10000, 10000, 0, true, true), Verdict::ok);
    EXPECT_EQ(choose_verdict(10000, 4000, 3, false, true), Verdict::error);
    EXPECT_EQ(verdict_text(Verdict::skipped), "skipped");
}

// HOME pointed at a fresh directory, so the event log is the test's own.
class WithLog : public ::testing::Test {
protected:
    // TestEnv supplies the fresh home directory that SetUp places in HOME.
    test::TestEnv env;
    test::ScopedEnv scoped_env;
    void SetUp() override {
        scoped_env.set("HOME", env.home);
        // With the variable unset the hints print, so tests that want them off set it themselves.
        scoped_env.unset("PLIM_TTS_NO_HINTS");
    }
    // The event log lives in the state directory under that home, which is where read_event_lines
    // reads.
    std::filesystem::path log() const { return env.state_dir() / EVENTS_FILE; }
    // Rewrites the whole file with the line added, starting from empty when the log does not exist
    // yet.
    void append(const std::string& line) {
        std::string text = std::filesystem::exists(log()) ? test::read_text(log()) : "";
        test::write_text(log(), text + line);
    }
};

// The hint decide_verdict prints after a no-playback verdict while PLIM_TTS_NO_HINTS is unset.
const char* const NOT_PLAYED_HINT =
    "# hint: clip did NOT fully play (verdict=no-playback). The player auto-reopens the tab if it\n"
    "#       vanished; if this persists the service may be flapping. Review `plim-tts logs` and\n"
    "#       re-queue if the user needs to hear it. NEVER install a local TTS fallback.\n";

// A full disk when the clip ends: the verdict waits for room rather than go
// unrecorded, for its waiters and `check` go by nothing else.
TEST_F(WithLog, DecideVerdictKeepsTryingToRecordTheVerdict) {
    // A directory at the log's path makes every append fail until it is removed.
    std::filesystem::create_directories(log());  // nothing can be appended there
    test::FakeClock clock;
    // The directory goes at 1500 ms of simulated time, so only appends after that can succeed.
    clock.on_advance = [&](std::chrono::milliseconds t) {
        if (t == 1500ms) std::filesystem::remove(log());  // room again
    };
    PlayerState state;
    ::testing::internal::CaptureStderr();
    // A default PlayerState has nothing served or reached, hence no_playback; its stderr report is
    // captured and thrown away.
    EXPECT_EQ(decide_verdict(state, "reply.mp3", std::nullopt, clock), Verdict::no_playback);
    ::testing::internal::GetCapturedStderr();
    // An elapsed time of exactly 1500 ms shows decide_verdict slept on the clock between attempts
    // and stopped as soon as one succeeded.
    EXPECT_EQ(clock.elapsed(), 1500ms);
    const auto lines = read_event_lines();
    // The failed attempts left nothing behind: the log holds just the one record.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ((*parse_event_line(lines[0]))["clip"], "reply.mp3");
}

TEST_F(WithLog, DecideVerdictPrintsLogsAndCounts) {
    PlayerState state;
    state.dur_ms = 12345;
    // Timeline entries are printed and logged joined with " | ".
    state.add_timeline("ev=loadedmetadata&id=1");
    state.add_timeline("ev=play&id=1");
    // The counter is set directly; each decide_verdict call adds one, so it reads 5 here and 7
    // after the two calls below.
    state.served = 4;

    ::testing::internal::CaptureStderr();
    // Nothing marks the audio as served for a loaded clip, so the verdict is no_playback despite
    // the play event.
    EXPECT_EQ(decide_verdict(state, "reply.mp3"), Verdict::no_playback);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              std::string("PLAYBACK verdict=no-playback reported_duration=12.3s reached=0.0s ended=false err_code=0\n"
                          "PLAYBACK timeline: ev=loadedmetadata&id=1 | ev=play&id=1\n") +
                  NOT_PLAYED_HINT);
    EXPECT_EQ(state.served.load(), 5u);

    const auto lines = read_event_lines();
    ASSERT_EQ(lines.size(), 1u);
    // Seconds are always written as floating-point numbers.
    EXPECT_NE(lines[0].find(R"("dur_s":12.345,"ended":false,"err":0,"kind":"clip_end",)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(R"("reached_s":0.0,"timeline":"ev=loadedmetadata&id=1 | ev=play&id=1",)"),
              std::string::npos)
        << lines[0];
    const auto rec = parse_event_line(lines[0]);
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["clip"], "reply.mp3");
    EXPECT_EQ((*rec)["verdict"], "no-playback");

    // Played fully, no timeline: one line, no hint. An error with hints off: no hint either.
    CurrentClip played;
    played.id = 1;
    // Loading clip 1 and marking audio served for id 1 ties the served audio to the current clip,
    // which lets a full reported play count as ok.
    load_clip(state, played);
    state.mark_audio_served(1);
    state.dur_ms = 3340;
    state.reached_ms = 3340;
    state.done = true;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(decide_verdict(state, "reply.mp3"), Verdict::ok);
    // With an empty timeline no timeline line is printed, and an ok verdict gets no hint.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "PLAYBACK verdict=ok reported_duration=3.3s reached=3.3s ended=true err_code=0\n");

    ::setenv("PLIM_TTS_NO_HINTS", "", 1);
    // Hints stay off because PLIM_TTS_NO_HINTS is now set, even to an empty value.
    state.err = 4;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(decide_verdict(state, "reply.mp3"), Verdict::error);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "PLAYBACK verdict=error reported_duration=3.3s reached=3.3s ended=true err_code=4\n");
    // The third record is the one from this third call.
    const auto last = parse_event_line(read_event_lines().at(2));
    EXPECT_EQ((*last)["err"], 4);
    EXPECT_EQ((*last)["ended"], true);
    EXPECT_EQ((*last)["timeline"], "");
    EXPECT_EQ(state.served.load(), 7u);
}

TEST_F(WithLog, TelemetryForAudioNeverServedIsNotPlayback) {
    // Beacons claiming a full play are worth nothing unless /audio handed the
    // clip out: whoever sent them, nobody can have heard it.
    struct Case {
        const char* what;
        // The clip loaded below always has id 7, so only 7 matches it.
        std::uint64_t served_id;  // 0 = the audio was never served
        std::uint64_t err;
        Verdict expected;
    };
    const Case cases[] = {
        {"never served", 0, 0, Verdict::no_playback},
        {"served for the previous clip only", 6, 0, Verdict::no_playback},
        {"served for this clip", 7, 0, Verdict::ok},
        {"a media error stays an error", 0, 3, Verdict::error},
    };
    ::setenv("PLIM_TTS_NO_HINTS", "", 1);
    for (const auto& c : cases) {
        PlayerState state;
        CurrentClip clip;
        clip.id = 7;
        load_clip(state, clip);
        // Only a nonzero id is marked, so the first case never marks any audio as served.
        if (c.served_id) state.mark_audio_served(c.served_id);
        state.dur_ms = 2000;
        state.reached_ms = 2000;
        state.done = true;
        state.err = c.err;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(decide_verdict(state, "forged.mp3"), c.expected) << c.what;
        ::testing::internal::GetCapturedStderr();
    }
    const auto lines = read_event_lines();
    // One record per case, in table order: lines[0] is the never-served case and lines[2] the one
    // served for clip 7.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ((*parse_event_line(lines[0]))["verdict"], "no-playback");
    EXPECT_EQ((*parse_event_line(lines[2]))["verdict"], "ok");
}

struct Outcome {
    // Left empty when the wait returned normally, which is how a confirmed clip looks.
    std::optional<int> status;  // set when the wait ended the command
    std::string out, err;
    // Measured on the fake clock, so it shows how long the wait polled in simulated time.
    std::chrono::milliseconds took;
};

class Confirm : public WithLog {
protected:
    test::FakeClock clock;
    // The hand-off time: records stamped before it belong to earlier runs.
    const std::uint64_t since = test::FakeClock::WALL_START_MS;

    std::string clip_end(const std::string& clip, std::uint64_t ts, const std::string& rest) const {
        return record("clip_end", clip, ts, rest);
    }
    // Writes one JSON line with sorted keys and pid 7; a non-empty rest must begin with a comma,
    // since it is spliced in before the closing brace.
    std::string record(const std::string& kind, const std::string& clip, std::uint64_t ts,
                       const std::string& rest = "") const {
        return fmt::format(R"({{"clip":"{}","kind":"{}","pid":7,"ts_ms":{}{}}})", clip, kind, ts, rest) + "\n";
    }

    // Times the wait from the clock's current reading, so a test that waits twice gets each
    // duration separately.
    Outcome wait(const std::string& clip, std::uint64_t limit_s) {
        Outcome o;
        const auto begin = clock.elapsed();
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        try {
            wait_for_confirmation(clip, since, limit_s, clock);
        } catch (const Exit& e) {
            o.status = e.status;
        }
        // Flushes stdout so that everything the wait printed is in the capture before it is read.
        std::fflush(stdout);
        o.out = ::testing::internal::GetCapturedStdout();
        o.err = ::testing::internal::GetCapturedStderr();
        o.took = clock.elapsed() - begin;
        return o;
    }
};

TEST_F(Confirm, FirstClipEndAfterTheHandOffDecides) {
    // An earlier run's success under the same name, and another clip's, do not count.
    append(clip_end("r.mp3", since - 1, R"(,"verdict":"ok")"));
    append(clip_end("other.mp3", since + 5, R"(,"verdict":"ok")"));
    clock.on_advance = [&](std::chrono::milliseconds t) {
        // The first clip_end for r.mp3 after the hand-off arrives at 7000 ms and decides the wait;
        // the partial record 700 ms later is never read.
        if (t == 7000ms) append(clip_end("r.mp3", since + 7000, R"(,"dur_s":10.0,"reached_s":9.3,"verdict":"ok")"));
        if (t == 7700ms) append(clip_end("r.mp3", since + 7700, R"(,"verdict":"partial")"));
    };
    const Outcome o = wait("r.mp3", 155);
    EXPECT_EQ(o.status, std::nullopt);
    // The figures come from reached_s and dur_s in the deciding record.
    EXPECT_EQ(o.out, "✓ CONFIRMED: \"r.mp3\" played fully to the human (9.3/10s)\n");
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.took, 7000ms);
    // Every sleep is one polling interval of CONFIRM_LOOK.
    for (auto s : clock.sleeps) EXPECT_EQ(s, CONFIRM_LOOK);
}

TEST_F(Confirm, AnythingButOkIsNotConfirmed) {
    struct Case {
        std::string rest;
        std::string first_line;
    };
    const Case cases[] = {
        {R"(,"dur_s":12.0,"reached_s":4.25,"verdict":"partial")", "(verdict=partial, 4.25/12s)"},
        {R"(,"dur_s":5,"reached_s":0,"verdict":"no-playback")", "(verdict=no-playback, 0/5s)"},
        {R"(,"dur_s":"7","verdict":7)", "(verdict=?, 0/0s)"},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty log so that earlier cases' records cannot decide it.
        std::filesystem::remove(log());
        append(clip_end("r.mp3", since, c.rest));
        // The drainer's word after a "no-playback" end: it tries no more.
        append(record("clip_gave_up", "r.mp3", since, R"(,"attempts":3)"));
        const Outcome o = wait("r.mp3", 155);
        // Status 5 is what the wait exits with whenever the clip is not confirmed.
        EXPECT_EQ(o.status, 5);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "✗ NOT CONFIRMED: \"r.mp3\" did NOT fully play " + c.first_line + "\n" +
                             "# hint: the human likely did NOT hear this. Do NOT tell them it played. Re-send with\n"
                             "#       `--confirm`, or run `plim-tts logs` to see why (stall / dead tab / service flap).\n");
        EXPECT_EQ(o.took, 0ms);
    }
}

TEST_F(Confirm, ARetriedClipIsFollowedToItsLastWord) {
    // "no-playback", then the drainer's retry: the wait goes on to the retry's own end.
    clock.on_advance = [&](std::chrono::milliseconds t) {
        // A no-playback end alone does not finish the wait; the retry at 1400 ms and the ok at
        // 9800 ms decide it instead.
        if (t == 700ms) append(clip_end("r.mp3", since + 700, R"(,"dur_s":5,"reached_s":0,"verdict":"no-playback")"));
        if (t == 1400ms) append(record("clip_retry", "r.mp3", since + 1400, R"(,"attempt":1)"));
        if (t == 9800ms) append(clip_end("r.mp3", since + 9800, R"(,"dur_s":5,"reached_s":5,"verdict":"ok")"));
    };
    Outcome o = wait("r.mp3", 155);
    EXPECT_EQ(o.status, std::nullopt) << o.err;
    EXPECT_EQ(o.out, "✓ CONFIRMED: \"r.mp3\" played fully to the human (5/5s)\n");
    EXPECT_EQ(o.took, 9800ms);

    // A "no-playback" end whose retry never comes is what the wait knows at its limit.
    std::filesystem::remove(log());
    clock.on_advance = [&](std::chrono::milliseconds t) {
        // This no-playback record arrives at 20300 ms with no retry after it, so the wait runs to
        // its 30 s limit and reports that verdict.
        if (t == 20300ms) append(clip_end("r.mp3", since + 700, R"(,"dur_s":5,"reached_s":0,"verdict":"no-playback")"));
    };
    o = wait("r.mp3", 30);
    EXPECT_EQ(o.status, 5);
    EXPECT_TRUE(o.err.starts_with("✗ NOT CONFIRMED: \"r.mp3\" did NOT fully play (verdict=no-playback, 0/5s)\n")) << o.err;
    EXPECT_GE(o.took, 30s);
}

TEST_F(Confirm, ACancelledClipEndsTheWaitAtOnce) {
    clock.on_advance = [&](std::chrono::milliseconds t) {
        if (t == 2100ms) append(record("clip_cancelled", "r.mp3", since + 2100, R"(,"entries":1)"));
    };
    const Outcome o = wait("r.mp3", 155);
    EXPECT_EQ(o.status, 5);
    EXPECT_EQ(o.out, "");
    // A cancelled clip gets its own message instead of the not-played one, though the exit status
    // is the same 5.
    EXPECT_EQ(o.err,
              "✗ CANCELLED: \"r.mp3\" was taken out of the queue before it played; it will not play.\n"
              "# hint: the human did NOT hear this. Queue it again if they still need to.\n");
    EXPECT_EQ(o.took, 2100ms);
}

// Taken out by the queue itself: the waiter of that entry ends at once and
// says why; another entry's record (an earlier clip of the same name that
// this one replaced) does not end it.
TEST_F(Confirm, ASupersededOrExpiredEntryEndsItsWaitAtOnce) {
    clock.on_advance = [&](std::chrono::milliseconds t) {
        if (t == 700ms)
            append(record("clip_superseded", "r.mp3", since + 700, R"(,"by":"r.mp3","entry":"00000000000000000001-0000001")"));
        if (t == 1400ms)
            append(record("clip_superseded", "r.mp3", since + 1400, R"(,"by":"r2.mp3","entry":"00000000000000000002-0000001")"));
    };
    std::string err;
    {
        ::testing::internal::CaptureStderr();
        try {
            // The last argument is the queue entry this waiter follows; only taken-out records
            // naming that entry end the wait.
            wait_for_confirmation("r.mp3", since, 155, clock, std::nullopt, std::nullopt, "00000000000000000002-0000001");
        } catch (const Exit& e) {
            EXPECT_EQ(e.status, 5);
        }
        err = ::testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(err,
              "✗ SUPERSEDED: \"r.mp3\" was replaced in the queue by \"r2.mp3\" (same thread and topic) before it "
              "played; it will not play.\n"
              "# hint: the human did NOT hear this one. Wait on the clip that replaced it for proof of that one.\n");
    // The wait ended on the second record, at 1400 ms.
    EXPECT_EQ(clock.elapsed(), 1400ms);

    append(record("clip_expired", "e.mp3", since + 2000, R"(,"entry":"00000000000000000003-0000001","expires_ms":5)"));
    // The record is already in the log before the call, and wait_for_clip_end returns it as the
    // end instead of throwing.
    const auto end = wait_for_clip_end("e.mp3", since, 155, clock);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->taken_out, TakenOut::expired);
    EXPECT_EQ(taken_out_wait_text("e.mp3", *end), "! \"e.mp3\" expired before it started — it will not play\n");
}

TEST_F(Confirm, NoRecordRunsToTheDeadline) {
    // An earlier run's ok and a line that is not JSON are both skipped, so nothing answers before
    // the deadline.
    append(clip_end("r.mp3", since - 1, R"(,"verdict":"ok")"));
    append("not json\n");
    const Outcome o = wait("r.mp3", 153);
    EXPECT_EQ(o.status, 5);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              "✗ UNCONFIRMED: no playback confirmation for \"r.mp3\" within 153s.\n"
              "# hint: it may be queued behind other clips, or BUFFERED waiting for the listener's device\n"
              "#       to reconnect (drive-mode: clips hold up to 10 min and then play in order). Poll\n"
              "#       `plim-tts check r.mp3` later; do NOT assume the human heard it, and do NOT re-send\n"
              "#       yet — a duplicate would play twice once they reconnect.\n");
    EXPECT_GE(o.took, 153s);
    // The wait overshoots its deadline by less than one polling interval.
    EXPECT_LT(o.took, 153s + CONFIRM_LOOK);

    // Without a home there is no log: the wait still ends at its deadline.
    ::unsetenv("HOME");
    // Even with HOME unset, the wait ends at its own deadline.
    const Outcome homeless = wait("r.mp3", 2);
    EXPECT_EQ(homeless.status, 5);
    EXPECT_GE(homeless.took, 2s);
}

}  // namespace
}  // namespace plim
