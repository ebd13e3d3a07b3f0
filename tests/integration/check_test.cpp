// `check` against hand-written state directories: a queue of entry files and
// an event log.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "queue/entry_claim.hpp"
#include "support/test_env.hpp"

namespace plim::test {
namespace {

namespace fs = std::filesystem;

// Builds the text of one queue entry file whose "name" is the given clip, with a fixed mp3 path.
// The name is spliced in raw, so it must not contain quotes or backslashes.
std::string queue_entry(const std::string& name) {
    return R"({"label":"","meta":"","mp3":"/tmp/clips/x.mp3","name":")" + name + R"(","snapshot":true,"words":[]})";
}
// Builds one event-log line with a fixed pid and ts_ms. `rest` is pasted verbatim before the
// closing brace, so it must begin with a comma, as in R"(,"verdict":"ok")". Each line ends in a
// newline, so records concatenate into a JSONL log.
std::string record(const std::string& kind, const std::string& clip, const std::string& rest = "") {
    return R"({"clip":")" + clip + R"(","kind":")" + kind + R"(","pid":42,"ts_ms":1733904121337)" + rest + "}\n";
}

// These constants are the exact stdout check prints for r.mp3. The tests compare whole output, so
// any change to check's wording must be made here too.
const std::string PLAYED = "✓ PLAYED — \"r.mp3\" played fully to the human. Safe to tell them you spoke it.\n";
const std::string UNKNOWN =
    "? UNKNOWN — no record of \"r.mp3\". Did you `say --play` it? The name must match --out.\n"
    "# hint: run `plim-tts status` to see the live queue, or `plim-tts logs` for recent events.\n";
// The answer when the log has a clip_start for the clip but no clip_end.
const std::string STARTED =
    "▶ PLAYING — \"r.mp3\" has started but no completion is logged yet.\n"
    "# hint: poll `plim-tts check r.mp3` again in a few seconds.\n";
// The cases pass "?" when the clip_end has no verdict member or its verdict is not a string.
std::string failed(const std::string& verdict) {
    return "✗ FAILED — \"r.mp3\" did NOT fully play (verdict=" + verdict + ").\n"
           "# hint: do NOT tell the human it played. Re-queue it, or run `plim-tts logs` to see where\n"
           "#       playback died. NEVER install a local TTS fallback — report the outage instead.\n";
}
// Appended after both the PLAYING and QUEUED answers from the queue.
const std::string NOT_DONE =
    "# hint: not done yet. Poll `plim-tts check r.mp3` again, or next time pass `--confirm`\n"
    "#       to BLOCK until it plays. Do NOT tell the human it played until this says PLAYED.\n";

// Only events.jsonl is written, with no queue. The last clip_end naming exactly "r.mp3" decides
// the answer. Names are compared after JSON unescaping but case-sensitively and whole, and lines
// that are not UTF-8 JSON objects are skipped. Status is 0 for PLAYED and PLAYING and 5 for
// UNKNOWN and FAILED.
TEST(Check, AnswersFromTheLog) {
    struct Case {
        const char* what;
        std::string log;
        std::string out;
        int status;
    };
    // In the last case the final record has no pid, no ts_ms and no trailing newline, and it still
    // overrides the earlier error verdict.
    const Case cases[] = {
        {"no log at all", "", UNKNOWN, 5},
        {"only other clips and case variants", record("clip_end", "R.MP3", R"(,"verdict":"ok")") +
                                                   record("clip_end", "r.mp3.bak", R"(,"verdict":"ok")"),
         UNKNOWN, 5},
        {"started, no end yet", record("clip_start", "r.mp3"), STARTED, 0},
        {"ended ok", record("clip_start", "r.mp3") + record("clip_end", "r.mp3", R"(,"verdict":"ok")"), PLAYED, 0},
        {"partial, then a later ok", record("clip_end", "r.mp3", R"(,"verdict":"partial")") +
                                         record("clip_end", "r.mp3", R"(,"verdict":"ok")"),
         PLAYED, 0},
        {"ok, then a later partial", record("clip_end", "r.mp3", R"(,"verdict":"ok")") +
                                         record("clip_end", "r.mp3", R"(,"verdict":"partial")"),
         failed("partial"), 5},
        {"no verdict member", record("clip_end", "r.mp3"), failed("?"), 5},
        {"verdict not a string", record("clip_end", "r.mp3", R"(,"verdict":1)"), failed("?"), 5},
        {"escaped name and junk lines", "garbage\n[1,2]\n\n" + record("clip_end", "\\u0072.mp3", R"(,"verdict":"no-playback")"),
         failed("no-playback"), 5},
        // A stray non-UTF-8 byte on one line hides that line only.
        {"one line not UTF-8", "{\"x\":\"\xff\"}\n" + record("clip_end", "r.mp3", R"(,"verdict":"ok")"), PLAYED, 0},
        {"last line without newline", record("clip_end", "r.mp3", R"(,"verdict":"error")") +
                                          R"({"clip":"r.mp3","kind":"clip_end","verdict":"ok"})",
         PLAYED, 0},
    };
    // A fresh TestEnv per case, so no log from an earlier case carries over.
    for (const auto& c : cases) {
        TestEnv env;
        env.set("PLIM_TTS_NO_HINTS", "");  // check prints its hints regardless
        // An empty `log` means no events.jsonl file at all, not an empty file.
        if (!c.log.empty()) write_text(env.state_dir() / "events.jsonl", c.log);
        const auto r = env.run({"check", "r.mp3"});
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
    }
}

// Every case also logs an ok clip_end for r.mp3, yet the answers are PLAYING or QUEUED: a queued
// entry wins over the log. Only *.json files count. An unreadable entry still counts as a clip
// ahead, and with duplicate entries the first one is reported. An entry whose "name" is not a
// string is matched by its mp3's file name.
TEST(Check, QueueComesBeforeTheLog) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> queue;  // file name, content
        std::string out;
        // When true, the test holds an EntryClaim on the first queue file while check runs, which
        // turns QUEUED into PLAYING for the front entry.
        bool front_held = false;  // the drainer has taken up the front entry
    };
    const Case cases[] = {
        {"at the front, taken up by the drainer", {{"00000001733904121337-0000001.json", queue_entry("r.mp3")}},
         "▶ PLAYING — \"r.mp3\" is at the front of the shared player now.\n" + NOT_DONE, true},
        {"at the front, no page plays it yet", {{"00000001733904121337-0000001.json", queue_entry("r.mp3")}},
         "… QUEUED — \"r.mp3\" is next up in the shared player; no player page plays it yet.\n" + NOT_DONE},
        {"third, behind an unreadable entry; hidden and other files ignored",
         {{"00000001733904121337-0000001.json", queue_entry("a.mp3")},
          {"00000001733904121338-0000001.json", "not json"},
          {"00000001733904121339-0000001.json", queue_entry("r.mp3")},
          {"00000001733904121340-0000001.json", queue_entry("r.mp3")},
          {".00000001733904121336-0000001.tmp", queue_entry("r.mp3")},
          {"00000001733904121335-0000001.json.bak", queue_entry("r.mp3")}},
         "… QUEUED — \"r.mp3\" has 2 clip(s) ahead of it in the shared player.\n" + NOT_DONE},
        {"named by the file name of its mp3 when it has no name",
         {{"00000001733904121337-0000001.json", queue_entry("a.mp3")},
          {"00000001733904121338-0000001.json", R"({"mp3":"/home/u/out/r.mp3","name":7})"}},
         "… QUEUED — \"r.mp3\" has 1 clip(s) ahead of it in the shared player.\n" + NOT_DONE},
    };
    for (const auto& c : cases) {
        TestEnv env;
        // An earlier run's verdict under the same name does not hide the queued one.
        write_text(env.state_dir() / "events.jsonl", record("clip_end", "r.mp3", R"(,"verdict":"ok")"));
        for (const auto& [file, content] : c.queue) write_text(env.state_dir() / "queue" / file, content);
        std::optional<EntryClaim> held;
        // The optional keeps the claim alive until the end of the loop body, so it spans the
        // env.run call.
        if (c.front_held) held.emplace(env.state_dir() / "queue" / c.queue.front().first, false);
        const auto r = env.run({"check", "r.mp3"});
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, "") << c.what;
        EXPECT_EQ(r.status, 0) << c.what;
    }
}

// Without HOME, check exits with status 1 and prints only the error line, on stderr.
TEST(Check, NeedsAHome) {
    TestEnv env;
    env.unset("HOME");
    const auto r = env.run({"check", "r.mp3"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: no $HOME\n");
}

}  // namespace
}  // namespace plim::test
