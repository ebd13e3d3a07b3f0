// The listener's attention, as agents use it: priorities that reorder the
// waiting queue (never the playing clip), topics that replace stale clips,
// expiry, the hold, `control skip` and taking back many clips at once. A
// process that passes for the drainer holds the lock, so `play` only queues;
// the drainer's own part is in the drain loop's unit tests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/access_key.hpp"
#include "base/json.hpp"
#include "base/version.hpp"
#include "player/player_server.hpp"
#include "queue/entry_claim.hpp"
#include "queue/queue.hpp"
#include "support/background_process.hpp"
#include "support/test_env.hpp"

namespace plim::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Milliseconds since the Unix epoch by the system clock, the scale of `expires_ms` and `ts_ms`, so
// the tests can bound an entry's expiry and stamp records they write themselves.
std::uint64_t wall_ms() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// A state directory whose lock names a live (idle) drainer: `play` queues and
// starts nothing, and nothing plays or takes out what is queued.
struct HeldQueue {
    // The members are built in declaration order: `env` first, then `holder` and `queue`, which
    // both read it, so `env` must stay the first member.
    TestEnv env;
    // Its pid goes into `drainer.lock`, so the lock names a process that is alive but never plays
    // or removes an entry.
    IdleDrainer holder{env};
    fs::path queue = env.state_dir() / "queue";

    // Hints are off by default; a test that checks a hint unsets `PLIM_TTS_NO_HINTS` around that
    // one run. The lock holds the pid on its first line, then the version.
    HeldQueue() {
        env.set("PLIM_TTS_NO_HINTS", "");
        write_text(env.state_dir() / "drainer.lock", fmt::format("{}\n" PLIM_VERSION_LITERAL, holder.pid()));
    }

    // An MP3 in the working directory, with a sidecar naming its thread.
    void clip(const std::string& name, const std::string& thread = "") {
        // The content only starts like an MP3 (`ID3`); nothing here decodes it, since no drainer
        // plays this queue.
        write_text(env.cwd / name, "ID3 audio of " + name);
        // The stem drops the last extension: "a.mp3" gives "a" and the sidecar "a.json". With no
        // dot, `rfind` gives npos and the whole name is kept.
        const std::string stem = name.substr(0, name.rfind('.'));
        write_text(env.cwd / (stem + ".json"), dump_compact(Json{{"label", thread}, {"text", "words of " + name}}));
    }

    RunResult run(const std::vector<std::string>& args) const { return env.run(args); }

    // The queue's entries in play order, by name.
    std::vector<std::string> order() const {
        std::vector<std::string> names;
        // An entry that `read_queue` returns without a parsed entry shows as "?", so it keeps its
        // place in the order.
        for (const auto& item : read_queue(queue)) names.push_back(item.entry ? item.entry->name : "?");
        return names;
    }
    fs::path entry_of(const std::string& name) const {
        // Returns the first entry with that name in play order, or an empty path when none is
        // queued; with two entries of one clip only the earlier is found.
        for (const auto& item : read_queue(queue))
            if (item.entry && item.entry->name == name) return item.path;
        return {};
    }

    // Gives the records of one `kind` from `events.jsonl`, oldest first, or none when the log does
    // not exist yet.
    std::vector<Json> events(const std::string& kind) const {
        std::vector<Json> out;
        const fs::path log = env.state_dir() / "events.jsonl";
        if (!fs::exists(log)) return out;
        const std::string text = read_text(log);
        // Each pass parses the text from `at` up to the next newline, then moves `at` one past
        // that newline.
        for (std::size_t at = 0; at < text.size();) {
            const auto nl = text.find('\n', at);
            auto record = Json::parse(text.substr(at, nl - at));
            if (record["kind"] == kind) out.push_back(std::move(record));
            at = nl + 1;
        }
        return out;
    }
    void append_log(const Json& record) const {
        const fs::path log = env.state_dir() / "events.jsonl";
        // The whole log is rewritten as its old text plus one line, which is how the tests put
        // down a record in the drainer's place.
        write_text(log, (fs::exists(log) ? read_text(log) : "") + dump_compact(record) + "\n");
    }
};

// Keeps the newline. With no newline, npos + 1 wraps to 0 and the result is the empty string.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

// A waiting command in the background, once its entry of `clip` is in the queue.
std::unique_ptr<BackgroundProcess> waiter(const HeldQueue& q, const std::vector<std::string>& args,
                                          const std::string& clip) {
    // Counts this clip's entries instead of asking whether one exists, because the same clip may
    // already be queued, as the second `a2.mp3` in CancelMany is.
    const auto entries = [&] {
        const auto names = q.order();
        return std::count(names.begin(), names.end(), clip);
    };
    const auto before = entries();
    auto w = std::make_unique<BackgroundProcess>(q.env, args);
    // Polls every 50 ms for up to 200 rounds, about 10 s, until one more entry of the clip
    // appears.
    for (int i = 0; i < 200 && entries() == before; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_GT(entries(), before) << clip << " was not queued";
    // The process is still running: the test later reads its exit status and standard error.
    return w;
}

TEST(Priority, UrgentWaitsAheadOfOthersAndLowBehindButNothingCutsIntoThePlayingClip) {
    HeldQueue q;
    for (const char* name : {"low.mp3", "a.mp3", "b.mp3", "now.mp3", "u.mp3"}) q.clip(name);
    ASSERT_EQ(q.run({"play", "low.mp3", "--priority", "low"}).status, 0);
    ASSERT_EQ(q.run({"play", "a.mp3"}).status, 0);
    ASSERT_EQ(q.run({"play", "b.mp3", "--priority", "normal"}).status, 0);
    // Hints are on for this run alone, so the ACCEPTED line that says where `u.mp3` waits can be
    // checked.
    q.env.unset("PLIM_TTS_NO_HINTS");
    auto r = q.run({"play", "u.mp3", "--priority", "urgent"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(first_line(r.err), "# ACCEPTED \"u.mp3\" — next up in the shared player.\n");
    q.env.set("PLIM_TTS_NO_HINTS", "");
    // Urgent goes to the front and low stays behind both normal clips; `a.mp3` (no flag) and
    // `b.mp3` (`normal`) keep their arrival order.
    EXPECT_EQ(q.order(), (std::vector<std::string>{"u.mp3", "a.mp3", "b.mp3", "low.mp3"}));

    // Kept in the entry only when it says something.
    EXPECT_EQ(parse_json(read_text(q.entry_of("u.mp3"))).value()["priority"], "urgent");
    EXPECT_EQ(parse_json(read_text(q.entry_of("low.mp3"))).value()["priority"], "low");
    // `b.mp3` was queued with an explicit `normal`, and its entry still has no `priority` field,
    // because normal is the default.
    EXPECT_FALSE(parse_json(read_text(q.entry_of("b.mp3"))).value().contains("priority"));

    // Position 0 is "next up"; the others count "waiting #N" from 1.
    r = q.run({"status"});
    EXPECT_NE(r.out.find("  queue: 4 clip(s) waiting\n"
                         "  0. u.mp3  · urgent  (next up)\n"
                         "  1. a.mp3  (waiting #1)\n"
                         "  2. b.mp3  (waiting #2)\n"
                         "  3. low.mp3  · low  (waiting #3)\n"),
              std::string::npos)
        << r.out;

    // The drainer takes up a.mp3 (as if it had started before u.mp3 came):
    // it stays at the front, and the positions everywhere say so.
    const EntryClaim playing(q.entry_of("a.mp3"), true);
    // The claim plays the drainer taking `a.mp3`; `claimed` confirms the test really holds it
    // before the order is checked.
    ASSERT_EQ(playing.outcome(), EntryClaim::Outcome::claimed);
    EXPECT_EQ(q.order(), (std::vector<std::string>{"a.mp3", "u.mp3", "b.mp3", "low.mp3"}));
    r = q.run({"status", "--json"});
    const Json status = parse_json(r.out).value();
    std::vector<std::pair<std::string, int>> listed;
    // The JSON queue lists only the waiting clips, so it starts at `u.mp3` with position 1: the
    // playing `a.mp3` holds position 0 and is not listed.
    for (const auto& e : status["queue"]) listed.emplace_back(e["name"], e["position"]);
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, int>>{{"u.mp3", 1}, {"b.mp3", 2}, {"low.mp3", 3}}));
    struct Ask {
        const char* clip;
        int position;
    };
    // `check` gives the playing clip position 0 as well, so both views agree on each clip's place.
    for (const Ask a : {Ask{"a.mp3", 0}, {"u.mp3", 1}, {"b.mp3", 2}, {"low.mp3", 3}}) {
        r = q.run({"check", a.clip, "--json"});
        EXPECT_EQ(parse_json(r.out).value()["queue_position"], a.position) << a.clip;
    }
    r = q.run({"check", "low.mp3"});
    // `low.mp3` sits at position 3, behind `a.mp3`, `u.mp3` and `b.mp3`.
    EXPECT_EQ(first_line(r.out), "… QUEUED — \"low.mp3\" has 3 clip(s) ahead of it in the shared player.\n");

    r = q.run({"play", "a.mp3", "--priority", "soon"});
    // An unknown priority is a command-line error, exit 2.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("error: --priority: invalid value 'soon': expected one of urgent, normal, low\n"),
              std::string::npos)
        << r.err;
}

TEST(Topic, ANewClipReplacesTheWaitingClipsOfItsThreadAndTopicOnly) {
    HeldQueue q;
    q.clip("p40.mp3", "build");
    q.clip("docs.mp3", "docs");
    q.clip("lint.mp3", "build");
    q.clip("p90.mp3", "build");
    // `p40` and `p90` share thread "build" and topic "progress"; `docs` shares only the topic and
    // `lint` only the thread, so exactly one clip is replaced.
    ASSERT_EQ(q.run({"play", "p40.mp3", "--topic", "progress"}).status, 0);
    ASSERT_EQ(q.run({"play", "docs.mp3", "--topic", "progress"}).status, 0);  // another thread
    ASSERT_EQ(q.run({"play", "lint.mp3", "--topic", "lint"}).status, 0);      // another topic
    ASSERT_EQ(q.run({"play", "p90.mp3", "--topic", "progress"}).status, 0);
    // `p90.mp3` joins at the back; it does not take over the place of `p40.mp3`.
    EXPECT_EQ(q.order(), (std::vector<std::string>{"docs.mp3", "lint.mp3", "p90.mp3"}));

    const auto superseded = q.events("clip_superseded");
    ASSERT_EQ(superseded.size(), 1u);
    EXPECT_EQ(superseded[0]["clip"], "p40.mp3");
    EXPECT_EQ(superseded[0]["by"], "p90.mp3");
    EXPECT_EQ(superseded[0]["topic"], "progress");
    // The record names both sources by canonical path, which can tell the same file apart from
    // another with the same name.
    EXPECT_EQ(superseded[0]["src"], fs::canonical(q.env.cwd / "p40.mp3").string());
    EXPECT_EQ(superseded[0]["by_src"], fs::canonical(q.env.cwd / "p90.mp3").string());
    EXPECT_TRUE(superseded[0]["entry"].is_string());

    auto r = q.run({"check", "p40.mp3"});
    // Exit 5 is the answer for a clip that will not be heard, here and for expired, skipped and
    // cancelled clips below.
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out,
              "✗ SUPERSEDED — \"p40.mp3\" was replaced in the shared player by \"p90.mp3\" (same thread and topic) "
              "before it played.\n"
              "# hint: do NOT tell the human it played. `plim-tts check p90.mp3` tells whether its replacement did.\n");
    r = q.run({"check", "p40.mp3", "--json"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(parse_json(r.out).value()["state"], "superseded");
    r = q.run({"logs", "--clip", "p40.mp3"});
    EXPECT_NE(r.out.find("  ✗ SUPERSEDED by \"p90.mp3\" before it played\n"), std::string::npos) << r.out;

    // The clip the drainer holds is playing, not waiting: it is not replaced.
    const EntryClaim playing(q.entry_of("p90.mp3"), true);
    // With `p90.mp3` claimed, a newer clip of the same thread and topic finds nothing waiting to
    // replace and is appended after `lint.mp3`.
    q.clip("p100.mp3", "build");
    ASSERT_EQ(q.run({"play", "p100.mp3", "--topic", "progress"}).status, 0);
    EXPECT_EQ(q.order(), (std::vector<std::string>{"p90.mp3", "docs.mp3", "lint.mp3", "p100.mp3"}));
}

TEST(Topic, TheWaiterOfAReplacedClipEndsAtOnceAndTheReplacementsDoesNot) {
    HeldQueue q;
    q.clip("w1.mp3", "t");
    q.clip("w2.mp3", "t");
    q.clip("same.mp3", "t");
    const auto first = waiter(q, {"play", "w1.mp3", "--topic", "news", "--confirm"}, "w1.mp3");
    ASSERT_EQ(q.run({"play", "w2.mp3", "--topic", "news"}).status, 0);
    // The `--confirm` waiter of the replaced clip ends within seconds with 5, without waiting for
    // any player.
    EXPECT_EQ(first->wait_exit(5s), 5);
    EXPECT_EQ(first->err(),
              "✗ SUPERSEDED: \"w1.mp3\" was replaced in the queue by \"w2.mp3\" (same thread and topic) before it "
              "played; it will not play.\n"
              "# hint: the human did NOT hear this one. Wait on the clip that replaced it for proof of that one.\n");

    // The same file queued again under the topic: the old entry's waiter ends,
    // the new one's does not (the record names the entry it took out).
    const auto old_wait = waiter(q, {"play", "same.mp3", "--topic", "news", "--wait"}, "same.mp3");
    // Taken now, before the second entry exists, so the path below names the old entry for
    // certain.
    const fs::path old_entry = q.entry_of("same.mp3");
    // Started directly rather than through `waiter`: the new entry replaces the old one, so the
    // count of `same.mp3` entries stays at 1 and the poll would never see it grow.
    const auto new_wait = std::make_unique<BackgroundProcess>(
        q.env, std::vector<std::string>{"play", "same.mp3", "--topic", "news", "--confirm"});
    EXPECT_EQ(old_wait->wait_exit(10s), 0);  // --wait says how it went, and exits 0
    EXPECT_EQ(old_wait->err(),
              "! \"same.mp3\" was replaced by \"same.mp3\" (same thread and topic) before it played — it will not "
              "play\n");
    EXPECT_FALSE(fs::exists(old_entry));
    EXPECT_EQ(q.order(), (std::vector<std::string>{"same.mp3"}));
    // No value after 2 s means the waiter of the replacement is still running: the record named
    // only the old entry.
    EXPECT_FALSE(new_wait->wait_exit(2s).has_value()) << new_wait->err();
    // Cancelling the remaining entry is what finally ends that waiter, with 5.
    ASSERT_EQ(q.run({"cancel", "same.mp3"}).status, 0);
    EXPECT_EQ(new_wait->wait_exit(5s), 5);
    EXPECT_EQ(first_line(new_wait->err()),
              "✗ CANCELLED: \"same.mp3\" was taken out of the queue before it played; it will not play.\n");
}

TEST(Expiry, AClipNotStartedByItsTimeIsTakenOutAndItsWaiterEnds) {
    HeldQueue q;
    q.clip("stale.mp3");
    q.clip("next.mp3");
    q.clip("held.mp3");
    // Taken before `play` runs, so with a 1 s expiry `expires_ms` must lie between `before` + 1000
    // and the time after queuing + 1000.
    const std::uint64_t before = wall_ms();
    const auto w = waiter(q, {"play", "stale.mp3", "--expires", "1s", "--confirm"}, "stale.mp3");
    const auto expires = parse_json(read_text(q.entry_of("stale.mp3"))).value()["expires_ms"].get<std::uint64_t>();
    EXPECT_GE(expires, before + 1000);
    EXPECT_LE(expires, wall_ms() + 1000);

    // Nobody plays this queue; the next clip queued takes the stale one out.
    std::this_thread::sleep_for(1200ms);
    ASSERT_EQ(q.run({"play", "next.mp3", "--expires", "90s"}).status, 0);
    // Only `next.mp3` is left: queuing it also took out `stale.mp3`, whose time had passed.
    EXPECT_EQ(q.order(), (std::vector<std::string>{"next.mp3"}));
    EXPECT_EQ(w->wait_exit(5s), 5);
    EXPECT_EQ(w->err(),
              "✗ EXPIRED: \"stale.mp3\" was not started before its --expires time and was taken out of the queue; it "
              "will not play.\n"
              "# hint: the human did NOT hear this. Queue it again (with a later --expires) if it still matters.\n");
    const auto expired = q.events("clip_expired");
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0]["clip"], "stale.mp3");
    // The record carries the exact `expires_ms` read from the entry before it was taken out.
    EXPECT_EQ(expired[0]["expires_ms"], expires);
    auto r = q.run({"check", "stale.mp3"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(first_line(r.out),
              "✗ EXPIRED — \"stale.mp3\" was not started before its --expires time and was taken out of the shared "
              "player.\n");
    EXPECT_EQ(parse_json(q.run({"check", "stale.mp3", "--json"}).out).value()["state"], "expired");

    // A clip that has started plays on, whatever its expiry says.
    write_text(q.queue / "00000000000000000001-0000001.json",
               R"({"expires_ms":1,"mp3":"/nowhere/held.mp3","name":"held.mp3"})");
    const EntryClaim playing(q.queue / "00000000000000000001-0000001.json", true);
    // Queuing again purges expired clips, but the claimed entry is still on disk afterwards: a
    // started clip is never expired.
    ASSERT_EQ(q.run({"play", "held.mp3"}).status, 0);
    EXPECT_TRUE(fs::exists(q.queue / "00000000000000000001-0000001.json"));

    // Zero, an unknown unit, a negative value, a fraction, the empty string and 367 days are all
    // refused with exit 2 and the same message.
    for (const char* bad : {"0", "5x", "-5", "1.5m", "", "367d"}) {
        r = q.run({"play", "next.mp3", "--expires", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("expected a duration such as 90s, 5m or 1h, or whole seconds"), std::string::npos)
            << bad << r.err;
    }
    // `--expires` without `--play` is refused, with a tip saying that an unqueued clip has no
    // place to expire from.
    r = q.run({"say", "hi", "--out", "x.mp3", "--expires", "5m"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("tip: without --play the clip is only written: nothing queues it, so it takes no place in "
                         "the queue"),
              std::string::npos)
        << r.err;
}

TEST(Hold, HoldsUntilReleasedOrItsTimeAndStatusSaysSo) {
    HeldQueue q;
    q.env.unset("PLIM_TTS_NO_HINTS");
    q.clip("a.mp3");
    q.clip("u.mp3");
    auto r = q.run({"hold", "5m"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "✓ ON HOLD for 5m — the shared player starts only urgent clips until then (or `plim-tts release`).\n"
              "# hint: the clip playing now plays on; other clips keep queuing (and expiring) and play once\n"
              "#       the hold ends. `say ... --play --priority urgent` still plays at once.\n");
    const fs::path file = q.env.state_dir() / "hold.json";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The hold file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const Json hold = parse_json(read_text(file)).value();
    // "5m" gives 300000 ms between `since_ms` and `until_ms`.
    EXPECT_EQ(hold["until_ms"].get<std::uint64_t>() - hold["since_ms"].get<std::uint64_t>(), 300000u);
    ASSERT_EQ(q.events("hold").size(), 1u);
    EXPECT_EQ(q.events("hold")[0]["until_ms"], hold["until_ms"]);

    q.env.set("PLIM_TTS_NO_HINTS", "");
    // `a.mp3` is queued during the hold, so it sits at the front but may not start.
    ASSERT_EQ(q.run({"play", "a.mp3"}).status, 0);
    r = q.run({"status"});
    EXPECT_NE(r.out.find("  ⏸ ON HOLD for "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" more — only urgent clips start (`plim-tts release` ends it)\n"), std::string::npos);
    // Held at the front, the clip waits for the hold, not for a listener.
    EXPECT_EQ(r.out.find("waiting for a listener"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("# hint: ON HOLD: the waiting clips keep their places (and still expire) until the hold ends;\n"
                         "#       only `--priority urgent` clips play meanwhile. `plim-tts release` ends it now.\n"),
              std::string::npos);
    // In JSON the hold is given as its `until_ms`, and as null when there is none.
    EXPECT_EQ(parse_json(q.run({"status", "--json"}).out).value()["hold"], hold["until_ms"]);
    r = q.run({"check", "a.mp3"});
    EXPECT_EQ(first_line(r.out),
              "… QUEUED — \"a.mp3\" is next, but the shared player is ON HOLD (only urgent clips start until it "
              "ends).\n");
    EXPECT_EQ(parse_json(q.run({"check", "a.mp3", "--json"}).out).value()["state"], "queued");
    // An urgent clip at the front is about to play, hold or not.
    ASSERT_EQ(q.run({"play", "u.mp3", "--priority", "urgent"}).status, 0);
    // Once an urgent clip is at the front, the status line goes back to waiting for a listener,
    // since the hold does not stop urgent clips.
    EXPECT_NE(q.run({"status"}).out.find("◌ waiting for a listener"), std::string::npos);

    r = q.run({"release"});
    EXPECT_EQ(r.status, 0);
    // Both clips, `a.mp3` and `u.mp3`, are still waiting when the hold ends.
    EXPECT_EQ(r.out, "✓ hold released — the shared player plays the queue again (2 clip(s) waiting).\n");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(q.events("hold_released").size(), 1u);
    EXPECT_EQ(q.run({"status"}).out.find("ON HOLD"), std::string::npos);
    EXPECT_TRUE(parse_json(q.run({"status", "--json"}).out).value()["hold"].is_null());
    // Releasing again is not an error: exit 0 with a note that there was no hold.
    r = q.run({"release"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "✓ not on hold — nothing to release.\n");

    // Without a duration, an hour; a hold whose time has passed is no hold.
    ASSERT_EQ(q.run({"hold"}).status, 0);
    // With no duration given, the hold lasts an hour: 3600000 ms.
    const Json hour = parse_json(read_text(file)).value();
    EXPECT_EQ(hour["until_ms"].get<std::uint64_t>() - hour["since_ms"].get<std::uint64_t>(), 3600000u);
    // A hold with `until_ms` 2 ended long ago; status and release both treat it as no hold, though
    // the file is still there.
    write_text(file, R"({"since_ms":1,"until_ms":2})");
    EXPECT_TRUE(parse_json(q.run({"status", "--json"}).out).value()["hold"].is_null());
    EXPECT_EQ(q.run({"release"}).out, "✓ not on hold — nothing to release.\n");

    // A zero duration, a word and a value with a space are all refused with exit 2.
    for (const char* bad : {"0", "soon", "10 m"}) {
        r = q.run({"hold", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("error: DURATION: invalid value"), std::string::npos) << r.err;
    }
}

// A player server in this process, as the drainer runs it.
struct LivePlayer {
    // Members are built in order: the state and the key come first because the server is built
    // from both.
    std::shared_ptr<PlayerState> state = std::make_shared<PlayerState>();
    const std::string key = make_access_key();
    // The page text and the server get the same key, the one the test writes to `player.key` for
    // the CLI to use.
    PlayerServer server{state, build_page_text("<html>player</html>", key), key};
    LivePlayer() { server.start(); }
};

TEST(Skip, ControlSkipEndsThePlayingClipAndCheckAndConfirmSayItWasNotHeard) {
    HeldQueue q;
    q.env.unset("PLIM_TTS_NO_HINTS");
    LivePlayer player;
    const auto port = player.server.port();
    // With `player.json` and `player.key` in the state directory, the CLI finds and reaches this
    // in-process server.
    write_text(q.env.state_dir() / "player.json", fmt::format("{{\"port\":{}}}", port));
    write_text(q.env.state_dir() / "player.key", player.key);

    auto r = q.run({"control", "skip"});
    EXPECT_EQ(r.status, 0) << r.err;
    // With no clip loaded, skip answers exit 0 and says there is nothing to skip.
    EXPECT_EQ(r.out, fmt::format("→ nothing is playing on :{} — nothing to skip\n", port));

    CurrentClip now;
    now.id = 4;
    now.name = "long.mp3";
    // Clip id 4 is loaded, so a skip can be checked by that id in `skip_id`.
    load_clip(*player.state, now);
    // The action in upper case is accepted, and the event below keeps it as typed.
    r = q.run({"control", "SKIP"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("→ skipped \"long.mp3\" on the live player on :{}\n"
                                 "# hint: it counts as NOT heard (verdict=skipped: `check` and `--confirm` answer 5); "
                                 "the next\n"
                                 "#       clip starts as usual.\n",
                                 port));
    EXPECT_EQ(player.state->skip_id.load(), 4u);
    EXPECT_EQ(player.state->seq.load(), 0u);  // no page command: a page opened later must not skip its clip
    const auto control = q.events("control");
    // Both control runs are logged, the first one that skipped nothing included.
    ASSERT_EQ(control.size(), 2u);
    EXPECT_EQ(control[1]["action"], "SKIP");

    // The verdict the drainer then writes, as `check` and a waiter read it.
    q.env.set("PLIM_TTS_NO_HINTS", "");
    q.clip("s.mp3");
    const auto w = waiter(q, {"play", "s.mp3", "--confirm"}, "s.mp3");
    // Taking the entry out by hand plays the drainer taking the clip up and playing it.
    fs::remove(q.entry_of("s.mp3"));  // the drainer took it up and played it
    // The drainer's record: skipped at 1.5 s of 3.0 s, which the waiter shows as "(1.5/3s)".
    q.append_log({{"kind", "clip_end"}, {"clip", "s.mp3"}, {"src", fs::canonical(q.env.cwd / "s.mp3").string()},
                  {"verdict", "skipped"}, {"reached_s", 1.5}, {"dur_s", 3.0}, {"ts_ms", wall_ms()}});
    EXPECT_EQ(w->wait_exit(5s), 5);
    EXPECT_EQ(w->err(),
              "✗ SKIPPED: \"s.mp3\" was skipped while it played (1.5/3s); the human did NOT hear it to the end.\n"
              "# hint: do NOT tell them it played. It was ended on purpose: re-send it only if it still matters.\n");
    r = q.run({"check", "s.mp3"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out,
              "✗ SKIPPED — \"s.mp3\" was skipped while it played; the human did NOT hear it to the end.\n"
              "# hint: do NOT tell the human it played. It was ended on purpose: queue it again only if it still "
              "matters.\n");
    r = q.run({"check", "s.mp3", "--json"});
    // `queue_position` is null because no entry of `s.mp3` is left in the queue.
    EXPECT_EQ(r.out,
              R"({"clip":"s.mp3","dur_s":3.0,"queue_position":null,"reached_s":1.5,"state":"skipped","verdict":"skipped"})"
              "\n");
}

TEST(CancelMany, AllOrOneThreadsWaitingClipsWithTheUsualRecords) {
    HeldQueue q;
    for (const char* name : {"a1.mp3", "a2.mp3", "a3.mp3"}) q.clip(name, "alpha");
    for (const char* name : {"b1.mp3", "b2.mp3"}) q.clip(name, "beta");
    // Play order a1, b1, a2, b2, a3; then the waiter adds a second `a2.mp3` at the back.
    for (const char* name : {"a1.mp3", "b1.mp3", "a2.mp3", "b2.mp3", "a3.mp3"})
        ASSERT_EQ(q.run({"play", name}).status, 0);
    const auto w = waiter(q, {"play", "a2.mp3", "--confirm"}, "a2.mp3");  // a second entry of a2.mp3
    // `a1.mp3` is claimed, so the thread cancel below finds it playing and leaves it alone.
    const EntryClaim playing(q.entry_of("a1.mp3"), true);

    auto r = q.run({"cancel", "--thread", "alpha"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The three waiting alpha entries are listed in queue order (a2, a3, a2), and the playing
    // `a1.mp3` is reported apart.
    EXPECT_EQ(r.out,
              "✓ CANCELLED — 3 waiting clip(s) of thread \"alpha\" removed from the shared player; they will not "
              "play:\n"
              "  a2.mp3\n  a3.mp3\n  a2.mp3\n"
              "▶ ALREADY PLAYING — \"a1.mp3\" is playing now and was not interrupted.\n"
              "# hint: `plim-tts control skip` ends it now (it then counts as not heard).\n");
    EXPECT_EQ(q.order(), (std::vector<std::string>{"a1.mp3", "b1.mp3", "b2.mp3"}));
    std::vector<std::pair<std::string, int>> records;
    for (const auto& e : q.events("clip_cancelled")) records.emplace_back(e["clip"], e["entries"]);
    // One record per clip, with the number of its entries taken out: 2 for `a2.mp3`, 1 for
    // `a3.mp3`.
    EXPECT_EQ(records, (std::vector<std::pair<std::string, int>>{{"a2.mp3", 2}, {"a3.mp3", 1}}));
    EXPECT_EQ(w->wait_exit(5s), 5);
    EXPECT_EQ(first_line(w->err()),
              "✗ CANCELLED: \"a2.mp3\" was taken out of the queue before it played; it will not play.\n");

    // `--all` takes out `b1.mp3` and `b2.mp3` and again leaves the playing clip.
    r = q.run({"cancel", "--all"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(first_line(r.out),
              "✓ CANCELLED — 2 waiting clip(s) removed from the shared player; they will not play:\n");
    EXPECT_EQ(q.order(), (std::vector<std::string>{"a1.mp3"}));
    // A clip cancelled by `--all` is reported as not heard, exit 5.
    EXPECT_EQ(q.run({"check", "b2.mp3"}).status, 5);
    r = q.run({"cancel", "--thread", "beta"});
    EXPECT_EQ(r.status, 0);
    // Cancelling a thread with nothing waiting still exits 0.
    EXPECT_EQ(r.out, "✓ nothing waiting — no clip of thread \"beta\" is waiting in the shared player.\n");

    r = q.run({"cancel"});
    // With neither a clip, `--all` nor `--thread`, the command is refused with exit 2 and a tip
    // naming both options.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "error: the following required arguments were not provided:\n  <CLIP>\n\n"
              "  tip: or `--all` for every waiting clip, or `--thread THREAD` for one thread's\n\n"
              "Usage: plim-tts cancel [OPTIONS] [CLIP]\n\nFor more information, try '--help'.\n");
    // A clip together with `--all`, or `--all` together with `--thread`, is refused as well.
    EXPECT_EQ(q.run({"cancel", "b1.mp3", "--all"}).status, 2);
    EXPECT_EQ(q.run({"cancel", "--all", "--thread", "beta"}).status, 2);
}

}  // namespace
}  // namespace plim::test
