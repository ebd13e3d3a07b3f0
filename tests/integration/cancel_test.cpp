// `cancel` against hand-written queues, and racing the drainer's claim on the
// entry it is about to play; `check --json` and `status --json` shapes.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "queue/entry_claim.hpp"
#include "queue/queue.hpp"
#include "support/background_process.hpp"
#include "support/test_env.hpp"
#include "base/version.hpp"

namespace plim::test {
namespace {

namespace fs = std::filesystem;

std::string entry_for(const std::string& name, const fs::path& mp3, bool snapshot) {
    return dump_compact(Json{{"label", ""}, {"meta", ""}, {"mp3", mp3.string()}, {"name", name},
                             {"snapshot", snapshot}, {"words", Json::array()}});
}

// Builds a queue entry's file name from k as a fixed-width, zero-padded 20-digit number plus a
// constant suffix. For k = 2 that gives "00000001733904121339-0000001.json". The fixed width makes
// name order match k, so k = 0 is the front of the queue in every test here.
std::string entry_file(int k) { return fmt::format("{:020}-0000001.json", 1733904121337 + k); }

// Tail that `cancel` prints when an entry of the clip is held by the drainer. It follows the
// CANCELLED line when other entries were removed, and stands alone when none were.
const std::string PLAYING_NOW =
    "▶ ALREADY PLAYING — \"r.mp3\" is playing now and was not interrupted.\n"
    "# hint: `plim-tts control pause` pauses the shared player.\n";

// The two r.mp3 entries sit at positions 1 and 3, between other clips. This shows that cancel
// matches on the entry's name, not on its position.
TEST(Cancel, TakesBackWaitingEntriesOnlyAndCheckThenSaysCancelled) {
    TestEnv env;
    const fs::path queue = env.state_dir() / "queue";
    const fs::path clips = env.state_dir() / "clips";
    write_text(clips / "r1.mp3", "ID3");
    write_text(clips / "r2.mp3", "ID3");
    write_text(queue / entry_file(0), entry_for("a.mp3", clips / "a.mp3", true));
    write_text(queue / entry_file(1), entry_for("r.mp3", clips / "r1.mp3", true));
    write_text(queue / entry_file(2), entry_for("b.mp3", clips / "b.mp3", true));
    write_text(queue / entry_file(3), entry_for("r.mp3", clips / "r2.mp3", true));

    // Both matches are removed in one call, so the count is 2 and the plural "entries" is used.
    auto r = env.run({"cancel", "r.mp3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✓ CANCELLED — \"r.mp3\": 2 waiting entries removed from the shared player; it will not play.\n");
    EXPECT_FALSE(fs::exists(queue / entry_file(1)));
    EXPECT_FALSE(fs::exists(queue / entry_file(3)));
    EXPECT_TRUE(fs::exists(queue / entry_file(0)));  // others' clips stay
    EXPECT_TRUE(fs::exists(queue / entry_file(2)));
    EXPECT_FALSE(fs::exists(clips / "r1.mp3"));  // with their staged copies
    EXPECT_FALSE(fs::exists(clips / "r2.mp3"));
    // The `find` needs this exact key order with no spaces, so it relies on the log line being
    // written compactly.
    const auto log = read_text(env.state_dir() / "events.jsonl");
    EXPECT_NE(log.find(R"("clip":"r.mp3","entries":2,"kind":"clip_cancelled")"), std::string::npos) << log;

    // After a cancel, `check` exits with 5, the same non-success code it uses for unknown and
    // failed clips in the JSON cases below.
    r = env.run({"check", "r.mp3"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out,
              "✗ CANCELLED — \"r.mp3\" was taken out of the shared player before it played.\n"
              "# hint: do NOT tell the human it played. Queue it again if it should still be heard.\n");
    r = env.run({"logs"});
    EXPECT_NE(r.out.find("clip_cancelled"), std::string::npos) << r.out;

    // A repeated cancel also exits with 5, but it reports NOT QUEUED rather than CANCELLED,
    // because no waiting entry is left.
    r = env.run({"cancel", "r.mp3"});  // nothing left to take back
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.out,
              "? NOT QUEUED — \"r.mp3\" is not waiting in the shared player.\n"
              "# hint: `plim-tts check r.mp3` tells whether it played; `plim-tts status` lists the queue.\n");
}

TEST(Cancel, AClipThePlayerHoldsIsNotInterrupted) {
    TestEnv env;
    const fs::path queue = env.state_dir() / "queue";
    // These entries are not snapshots and point at a path in cwd that is never written, so no
    // staged copy is involved.
    write_text(queue / entry_file(0), entry_for("r.mp3", env.cwd / "r.mp3", false));
    write_text(queue / entry_file(1), entry_for("r.mp3", env.cwd / "r.mp3", false));
    {
        // The drainer's hold on the front entry, as it plays it.
        const EntryClaim playing(queue / entry_file(0), true);
        // The rest of the block depends on the hold being real. Without it, cancel would remove
        // both entries and every expected output would differ.
        ASSERT_EQ(playing.outcome(), EntryClaim::Outcome::claimed);
        // Cancel skips the held front entry and still removes the second one, so it exits 0 with
        // the singular "entry" and the PLAYING_NOW tail.
        auto r = env.run({"cancel", "r.mp3"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "✓ CANCELLED — \"r.mp3\": 1 waiting entry removed from the shared player; it will not play.\n" +
                             PLAYING_NOW);
        // Only the held entry is left, so nothing is removed. Status 1 separates this case from
        // NOT QUEUED, which exits with 5.
        r = env.run({"cancel", "r.mp3"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, PLAYING_NOW);
    }
    // Cancel leaves the held entry's file on disk; only the second entry's file is removed.
    EXPECT_TRUE(fs::exists(queue / entry_file(0)));
    EXPECT_FALSE(fs::exists(queue / entry_file(1)));
}

// Two threads queue clips of one name from different places: a bare name may
// mean either, so `cancel` takes back none and asks for a path; a path means
// exactly that clip, to `cancel` and to `check` alike.
TEST(Cancel, SameNamedClipsFromDifferentPlacesAreToldApartByPath) {
    TestEnv env;
    env.set("PLIM_TTS_NO_HINTS", "");
    // The lock file holds this idle process's pid and then the version, so `play` treats a drainer
    // as running and only enqueues.
    const IdleDrainer holder(env);  // a live drainer as far as `play` can tell: none is started
    write_text(env.state_dir() / "drainer.lock", fmt::format("{}\n" PLIM_VERSION_LITERAL, holder.pid()));
    write_text(env.cwd / "a" / "reply.mp3", "ID3 thread a");
    write_text(env.cwd / "b" / "reply.mp3", "ID3 thread b");
    // Canonical absolute paths are what the queue entries record as "src".
    const std::string a = fs::canonical(env.cwd / "a" / "reply.mp3").string();
    const std::string b = fs::canonical(env.cwd / "b" / "reply.mp3").string();
    ASSERT_EQ(env.run({"play", "a/reply.mp3"}).status, 0);
    // The `.` and `..` segments resolve to the same canonical path as b, so the second entry's src
    // equals b.
    ASSERT_EQ(env.run({"play", "./b/../b/reply.mp3"}).status, 0);
    const fs::path queue = env.state_dir() / "queue";
    std::vector<std::string> sources;
    for (const auto& entry : list_queue(queue)) sources.push_back(parse_json(read_text(entry)).value()["src"]);
    EXPECT_EQ(sources, (std::vector<std::string>{a, b}));

    // A bare name that matches two different srcs cancels nothing and exits with 2. The hint's
    // example path is the second one listed.
    auto r = env.run({"cancel", "reply.mp3"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "? AMBIGUOUS — \"reply.mp3\" matches queued clips from 2 places; none was cancelled:\n  " + a +
                         "\n  " + b + "\n# hint: pass your clip's path instead, e.g. `plim-tts cancel " + b + "`.\n");
    EXPECT_EQ(list_queue(queue).size(), 2u);

    struct Ask {
        std::vector<std::string> args;
        int status;
        std::string first_line;
    };
    // Runs each command in order against the same queue and compares only the status and the
    // output up to the first newline. If the output has no newline, npos + 1 wraps to 0 and the
    // compared text is empty.
    const auto ask = [&](const std::vector<Ask>& asks) {
        for (const auto& q : asks) {
            r = env.run(q.args);
            EXPECT_EQ(r.status, q.status) << q.args[1] << "\n" << r.out;
            EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), q.first_line) << q.args[1];
        }
    };
    // Relative paths resolve against cwd to a src. A bare name answers for the front-most match,
    // which is a, at position 0. A path with no record exits with 5.
    ask({
        {{"check", "b/reply.mp3"}, 0, "… QUEUED — \"b/reply.mp3\" has 1 clip(s) ahead of it in the shared player.\n"},
        {{"check", b}, 0, "… QUEUED — \"" + b + "\" has 1 clip(s) ahead of it in the shared player.\n"},
        {{"check", "a/reply.mp3"}, 0, "… QUEUED — \"a/reply.mp3\" is next up in the shared player; no player page plays it yet.\n"},
        {{"check", "reply.mp3"}, 0, "… QUEUED — \"reply.mp3\" is next up in the shared player; no player page plays it yet.\n"},
        {{"check", "c/reply.mp3"}, 5, "? UNKNOWN — no record of \"c/reply.mp3\". Did you `say --play` it? The name must match --out.\n"},
        {{"cancel", "b/reply.mp3"}, 0,
         "✓ CANCELLED — \"b/reply.mp3\": 1 waiting entry removed from the shared player; it will not play.\n"},
        {{"check", "b/reply.mp3"}, 5, "✗ CANCELLED — \"b/reply.mp3\" was taken out of the shared player before it played.\n"},
        {{"check", "a/reply.mp3"}, 0, "… QUEUED — \"a/reply.mp3\" is next up in the shared player; no player page plays it yet.\n"},
    });
    const auto left = list_queue(queue);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(parse_json(read_text(left[0])).value()["src"], a);
    const std::string log = read_text(env.state_dir() / "events.jsonl");
    // The cancel record keeps the bare name as "clip", and the next check shows it also carries
    // b's src.
    EXPECT_NE(log.find(R"("clip":"reply.mp3","entries":1,"kind":"clip_cancelled")"), std::string::npos) << log;
    EXPECT_NE(log.find(R"("src":")" + b + "\""), std::string::npos) << log;

    // Played and judged, the drainer's records carry the place too.
    fs::remove(left[0]);
    write_text(env.state_dir() / "events.jsonl",
               log + dump_compact(Json{{"kind", "clip_end"}, {"clip", "reply.mp3"}, {"src", a}, {"verdict", "ok"}}) + "\n");
    // b keeps its CANCELLED state even though a later clip_end exists for the same name, because
    // the src tells the records apart.
    ask({
        {{"check", "a/reply.mp3"}, 0, "✓ PLAYED — \"a/reply.mp3\" played fully to the human. Safe to tell them you spoke it.\n"},
        {{"check", "b/reply.mp3"}, 5, "✗ CANCELLED — \"b/reply.mp3\" was taken out of the shared player before it played.\n"},
        {{"check", "c/reply.mp3"}, 5, "? UNKNOWN — no record of \"c/reply.mp3\". Did you `say --play` it? The name must match --out.\n"},
        // A bare name still means the newest word on any clip of that name.
        {{"check", "reply.mp3"}, 0, "✓ PLAYED — \"reply.mp3\" played fully to the human. Safe to tell them you spoke it.\n"},
    });
}

// The drainer claims the entry it is about to play while `cancel` tries to
// take it: exactly one of them gets it, every time.
TEST(Cancel, RacingTheDrainerEachEntryIsPlayedOrCancelledNeverBoth) {
    TestEnv env;
    const fs::path queue = env.state_dir() / "queue";
    const fs::path clips = env.state_dir() / "clips";
    int played = 0, cancelled = 0;
    for (int round = 0; round < 200; ++round) {
        const fs::path entry = queue / entry_file(round);
        write_text(entry, entry_for("r.mp3", env.cwd / "r.mp3", false));
        // Both sides spin on this flag so that the claim and cancel_waiting_entries start as close
        // together as possible.
        std::atomic<bool> go{false};
        // This is written by the thread and read only after join(), and join() orders the write
        // before the read.
        bool claimed = false;
        std::thread drainer([&] {
            while (!go.load()) {
            }
            const EntryClaim claim(entry, true);
            claimed = claim.outcome() == EntryClaim::Outcome::claimed;
            // Removing the entry after a successful claim stands in for the drainer finishing
            // playback.
            if (claimed) fs::remove(entry);  // played, then finished
        });
        go = true;
        const CancelOutcome got = cancel_waiting_entries(queue, clips, "r.mp3");
        drainer.join();
        // Exactly one side must win: either the drainer claimed the entry or cancel removed it,
        // never both and never neither.
        ASSERT_NE(claimed, got.removed == 1) << "round " << round;
        played += claimed;
        cancelled += static_cast<int>(got.removed);
        // Either way the entry is gone by the end of the round.
        EXPECT_FALSE(fs::exists(entry)) << "round " << round;
    }
    // Over 200 rounds, every entry is counted once, as played or as cancelled.
    EXPECT_EQ(played + cancelled, 200);
}

TEST(MachineReadable, CheckJsonForEachState) {
    const std::string end_ok =
        R"({"clip":"r.mp3","dur_s":3.25,"kind":"clip_end","reached_s":3.25,"ts_ms":1,"verdict":"ok"})" "\n";
    struct Case {
        const char* what;
        // Empty means no entry is written. queue_second goes behind the front entry, and in the
        // JSON output position 1 means one clip ahead.
        std::string queue_front;  // name of the entry at the front, if any
        std::string queue_second;
        std::string log;
        std::string out;
        int status;
    };
    // Unknown, failed and cancelled exit with 5; queued and played exit with 0. The logged
    // "dur_s":3 is printed back as 3.0. A clip_cancelled logged after a clip_end for the same name
    // wins.
    const Case cases[] = {
        {"unknown", "", "", "",
         R"({"clip":"r.mp3","dur_s":null,"queue_position":null,"reached_s":null,"state":"unknown","verdict":null})", 5},
        {"queued second", "a.mp3", "r.mp3", "",
         R"({"clip":"r.mp3","dur_s":null,"queue_position":1,"reached_s":null,"state":"queued","verdict":null})", 0},
        {"at the front, no page plays it yet", "r.mp3", "", "",
         R"({"clip":"r.mp3","dur_s":null,"queue_position":0,"reached_s":null,"state":"queued","verdict":null})", 0},
        {"played", "", "", end_ok,
         R"({"clip":"r.mp3","dur_s":3.25,"queue_position":null,"reached_s":3.25,"state":"played","verdict":"ok"})", 0},
        {"failed", "", "",
         R"({"clip":"r.mp3","dur_s":3,"kind":"clip_end","reached_s":1.5,"verdict":"partial"})" "\n",
         R"({"clip":"r.mp3","dur_s":3.0,"queue_position":null,"reached_s":1.5,"state":"failed","verdict":"partial"})", 5},
        {"cancelled after an earlier play", "", "",
         end_ok + R"({"clip":"r.mp3","entries":1,"kind":"clip_cancelled"})" "\n",
         R"({"clip":"r.mp3","dur_s":null,"queue_position":null,"reached_s":null,"state":"cancelled","verdict":null})", 5},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh environment, so no queue or log state carries over from the
        // previous case.
        TestEnv env;
        const fs::path queue = env.state_dir() / "queue";
        if (!c.queue_front.empty()) write_text(queue / entry_file(0), entry_for(c.queue_front, env.cwd / "x.mp3", false));
        if (!c.queue_second.empty()) write_text(queue / entry_file(1), entry_for(c.queue_second, env.cwd / "x.mp3", false));
        if (!c.log.empty()) write_text(env.state_dir() / "events.jsonl", c.log);
        const auto r = env.run({"check", "r.mp3", "--json"});
        // JSON mode prints exactly one line on stdout and nothing on stderr, even when the state
        // exits with 5.
        EXPECT_EQ(r.out, c.out + "\n") << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
    }
}

TEST(MachineReadable, StatusJsonListsTheQueue) {
    TestEnv env;
    auto r = env.run({"status", "--json"});
    EXPECT_EQ(r.status, 0);
    // With no state at all, every top-level field is null and the queue is an empty array.
    EXPECT_EQ(r.out, R"({"drainer":null,"hold":null,"now_playing":null,"queue":[]})" "\n");

    const fs::path queue = env.state_dir() / "queue";
    // This entry has no snapshot key, so its listed path is its mp3 source.
    write_text(queue / entry_file(0), R"({"label":"thread-b","mp3":"/x/a.mp3","name":"a.mp3"})");
    // A malformed entry is still listed at its position with null fields. It does not change the
    // exit status and writes nothing to stderr.
    write_text(queue / entry_file(1), "not json");
    r = env.run({"status", "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // An unstaged entry's audio is its source: that is its path.
    EXPECT_EQ(r.out, R"({"drainer":null,"hold":null,"now_playing":null,"queue":[{"label":"thread-b","name":"a.mp3",)"
                     R"("path":"/x/a.mp3","position":0},{"label":null,"name":null,"path":null,"position":1}]})" "\n");
}

}  // namespace
}  // namespace plim::test
