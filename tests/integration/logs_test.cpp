/*
 * Integration tests for the `logs` command. Each test writes events.jsonl into a TestEnv's state
 * directory, runs the tool through env.run, or through BackgroundProcess for --follow, and
 * compares exact stdout, stderr and exit status. Records carry a far-future ts_ms so every row
 * reads "0s ago". `record` builds one such JSON line and `append_line` appends raw bytes while a
 * follower runs. The tests cover tail listing with a whole-log summary, missing log and $HOME,
 * clip filtering by path or bare name, the clip story chosen by its last record, and follow mode
 * ended by signals.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <fcntl.h>
#include <unistd.h>

#include "support/background_process.hpp"
#include "support/test_env.hpp"

namespace plim::test {
namespace {
namespace fs = std::filesystem;

// Records stamped far ahead of any clock reading show as 0 s old, so the
// expected text is exact.
constexpr const char* LOG =
    R"({"kind":"enqueue","pid":4242,"ts_ms":99999999999999,"mp3":"/tmp/reply.mp3","depth":1})" "\n"
    R"({"kind":"clip_end","pid":4250,"ts_ms":99999999999999,"clip":"reply.mp3","verdict":"no-playback","dur_s":0.0,)"
    R"("reached_s":0.0,"ended":false,"err":0,"timeline":"t=0&e=waiting | t=0&e=stalled"})" "\n"
    "[1,2]\n"
    "{\"kind\":\"synth_fai\n";  // cut short by a concurrent append: counted, not listed

// The summary covers all four lines whatever --tail lists. The "[1,2]" array counts under the
// empty kind, but its pid 0 is not among the distinct pids. The warning line comes from the
// clip_end whose verdict is no-playback.
constexpr const char* SUMMARY =
    "--- summary ---\n"
    "  by kind: {\"\": 1, \"clip_end\": 1, \"enqueue\": 1}\n"
    "  distinct pids: 2 {4242, 4250}\n"
    "  ⚠ 1 clip(s) did NOT fully play\n"
    "# hint: 2 distinct processes logged here. If they're SEPARATE containers (parallel AI\n"
    "#       threads), they each run their own queue+player and can fight over the one shared\n"
    "#       Wendral 'TTS Player' tab — a real cause of 'opened but silent'. Same container = fine.\n"
    "# hint: re-queue the silent clip(s). Inspect a clip_end line's 'timeline' (plim-tts logs shows\n"
    "#       it in the raw jsonl) for stall/waiting/error to see exactly where playback died.\n";

TEST(Logs, ListsTheTailAndSummarisesTheWholeLog) {
    TestEnv env;
    write_text(env.state_dir() / "events.jsonl", LOG);
    env.set("PLIM_TTS_NO_HINTS", "");  // logs prints its hints regardless

    // Printing r.err on failure shows why the run failed.
    auto r = env.run({"logs"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Rows print the kind, then the remaining fields sorted by key with kind, pid, ts_ms and
    // timeline left out. The array line prints as "pid=0 ?", and the truncated line gets no row.
    EXPECT_EQ(r.out, std::string("=== plim-tts event log — last 4 of 4 events ===\n"
                                 "      0s ago  pid=4242    enqueue depth=1 mp3=\"/tmp/reply.mp3\"\n"
                                 "      0s ago  pid=4250    clip_end clip=\"reply.mp3\" dur_s=0.0 ended=false err=0 "
                                 "reached_s=0.0 verdict=\"no-playback\"\n"
                                 "      0s ago  pid=0       ?\n") +
                         SUMMARY);

    // --tail 0 lists no rows, yet the header still counts all 4 events and the summary still
    // covers the whole log.
    r = env.run({"logs", "--tail", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("=== plim-tts event log — last 0 of 4 events ===\n") + SUMMARY);

    // The last two lines are the array and the truncated line. Only the array gets a row, so "last
    // 2" shows a single row.
    r = env.run({"logs", "--tail=2"});
    EXPECT_EQ(r.out, std::string("=== plim-tts event log — last 2 of 4 events ===\n"
                                 "      0s ago  pid=0       ?\n") +
                         SUMMARY);
}

TEST(Logs, MissingLogAndMissingHome) {
    TestEnv env;
    // With no log file the command exits 0 and names the path it looked for.
    auto r = env.run({"logs"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "no events logged yet (" + (env.state_dir() / "events.jsonl").string() + ")\n");
    EXPECT_EQ(r.err, "");

    // A line that is not UTF-8 is no record, as check and --confirm see it
    // too: counted, not listed.
    write_text(env.state_dir() / "events.jsonl", "{\"kind\":\"x\xff\"}\n");
    // The bad line is counted in the header (1 of 1) but contributes no kind or pid, and no
    // warning or hint lines follow.
    r = env.run({"logs"});
    EXPECT_EQ(r.out,
              "=== plim-tts event log — last 1 of 1 events ===\n"
              "--- summary ---\n"
              "  by kind: {}\n"
              "  distinct pids: 0 {}\n");

    // Without $HOME the state directory cannot be found: exit 1 with nothing on stdout.
    env.unset("HOME");
    r = env.run({"logs"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: no $HOME\n");
}

// A record stamped far ahead, so its row reads "0s ago".
std::string record(const std::string& kind, const std::string& fields, int pid = 4242) {
    // `fields` is spliced in after the ts_ms comma, so it must be one or more JSON members without
    // braces. An empty string would leave a trailing comma.
    return R"({"kind":")" + kind + R"(","pid":)" + std::to_string(pid) + R"(,"ts_ms":99999999999999,)" + fields + "}\n";
}

// Each call opens a fresh O_APPEND descriptor and issues one write, so the bytes land at the
// current end even while another process reads. This lets a line be left half-written. The file is
// created 0600 if absent.
void append_line(const fs::path& log, const std::string& line) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::close(fd);
}

// One clip's road through the log: the synthesis, the queue, the player's
// start and verdict; another clip and another place's clip of the same name
// are left out once a path names the place.
TEST(Logs, OneClipsRecordsFromSynthesisToVerdict) {
    TestEnv env;
    // `a` is the clip in the test's cwd. `b` shares its file name in another directory, so the two
    // filter modes can be told apart.
    const std::string a = (env.cwd / "reply.mp3").string(), b = "/tmp/elsewhere/reply.mp3";
    write_text(env.state_dir() / "events.jsonl",
               record("synth_ok", R"("out":")" + a + R"(","bytes":9000)") +
                   record("enqueue", R"("mp3":")" + a + R"(","depth":1)") +
                   record("enqueue", R"("mp3":")" + b + R"(","depth":2)") +
                   record("enqueue", R"("mp3":"/tmp/other.mp3","depth":3)") +
                   record("clip_start", R"("clip":"reply.mp3","src":")" + a + R"(","id":1)", 77) +
                   record("clip_end", R"("clip":"reply.mp3","src":")" + a +
                                          R"(","verdict":"ok","dur_s":3.3,"reached_s":3.3,"ended":true,"err":0,"timeline":"t=0")",
                          77));
    // "./reply.mp3" resolves to `a`. Only records whose out, mp3 or src equals `a` match:
    // synth_ok, the first enqueue, clip_start and clip_end, which makes 4. The enqueues of `b` and
    // of other.mp3 are left out.
    auto r = env.run({"logs", "--clip", "./reply.mp3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The story comes from the last matching record, a clip_end with verdict ok and reached_s
    // equal to dur_s. That prints "3.3s of 3.3s".
    EXPECT_EQ(r.out, "=== plim-tts event log — clip ./reply.mp3: 4 record(s) ===\n"
                     "      0s ago  pid=4242    synth_ok bytes=9000 out=\"" + a + "\"\n"
                     "      0s ago  pid=4242    enqueue depth=1 mp3=\"" + a + "\"\n"
                     "      0s ago  pid=77      clip_start clip=\"reply.mp3\" id=1 src=\"" + a + "\"\n"
                     "      0s ago  pid=77      clip_end clip=\"reply.mp3\" dur_s=3.3 ended=true err=0 reached_s=3.3 "
                     "src=\"" + a + "\" verdict=\"ok\"\n"
                     "--- clip reply.mp3 ---\n"
                     "  ✓ PLAYED fully (verdict ok, 3.3s of 3.3s)\n");

    // The bare name: every clip of that name, the other place's enqueue too.
    r = env.run({"logs", "--clip", "reply.mp3"});
    // Matching by bare name adds `b`'s enqueue, giving 5 records.
    EXPECT_TRUE(r.out.starts_with("=== plim-tts event log — clip reply.mp3: 5 record(s) ===\n")) << r.out;
}

// Where a clip's story stops decides the line and the hint that explains it.
TEST(Logs, TheClipsLastRecordDecidesWhatItsStorySays) {
    const std::string start = record("clip_start", R"("clip":"c.mp3","id":1)");
    // `extra` replaces the err code, which defaults to 0. Every end has reached_s 1.5 of dur_s
    // 4.0, so "1.5s of 4.0s" recurs in the stories.
    const auto end = [](const std::string& verdict, const std::string& extra = "") {
        return record("clip_end", R"("clip":"c.mp3","verdict":")" + verdict +
                                      R"(","dur_s":4.0,"reached_s":1.5,"ended":false,"err":)" +
                                      (extra.empty() ? "0" : extra) + R"(,"timeline":"")");
    };
    // Each case's log ends at a different stage, and later records outrank earlier ones. In
    // "retried", for example, the clip_retry after a no-playback clip_end decides the story.
    // "waiting" and "playing" differ only by the clip_start.
    const struct {
        const char* what;
        std::string log;
        std::string story;  // after the "--- clip c.mp3 ---" line
    } cases[] = {
        {"nothing", record("enqueue", R"("mp3":"/tmp/other.mp3","depth":1)"),
         "  ? no records of \"c.mp3\"\n"
         "# hint: give the --out file's name (e.g. reply.mp3) or its path; `plim-tts logs` lists\n"
         "#       the recent events of every clip.\n"},
        {"made only", record("synth_ok", R"("out":"/tmp/c.mp3")"),
         "  ✓ synthesized, never queued to play\n# hint: it was made without --play; `plim-tts play FILE` queues it.\n"},
        {"waiting", record("enqueue", R"("mp3":"/tmp/c.mp3","depth":2)"),
         "  … QUEUED, not started\n"
         "# hint: clips play one at a time; `plim-tts status` shows what plays and what waits, and\n"
         "#       whether a player is running (the next `play` or `say --play` starts one).\n"},
        {"playing", record("enqueue", R"("mp3":"/tmp/c.mp3","depth":1)") + start,
         "  ▶ started, no verdict yet\n"
         "# hint: it is playing now, or the player stopped mid-clip: a new player takes it up where\n"
         "#       the listener was (`plim-tts status` tells which).\n"},
        {"partial", start + end("partial"),
         "  ✗ NOT fully played (verdict partial, 1.5s of 4.0s)\n"
         "# hint: playback stopped before the end: the tab was closed or slept, or the clip stayed\n"
         "#       paused past its time. Re-queue it if the human should hear all of it.\n"},
        {"media error", start + end("error", "3"),
         "  ✗ NOT fully played (verdict error, 1.5s of 4.0s)\n"
         "# hint: the page could not play the audio (media error 3): synthesize the clip again.\n"},
        {"retried", start + end("no-playback") + record("clip_retry", R"("clip":"c.mp3","attempt":1)"),
         "  ↻ not played, queued again (attempt 1)\n"
         "# hint: no page reported playback; the player offers it again. Open the player tab\n"
         "#       (`plim-tts reopen`) if none is showing.\n"},
        {"gave up", start + end("no-playback") + record("clip_gave_up", R"("clip":"c.mp3","attempts":2)"),
         "  ✗ GAVE UP after 2 attempt(s): never played\n"
         "# hint: no player page played it: no tab or window was open, or the browser refused\n"
         "#       to autoplay (tap play ▶ on the page). Open it with `plim-tts reopen` and re-queue.\n"},
        {"cancelled", record("enqueue", R"("mp3":"/tmp/c.mp3","depth":2)") +
                          record("clip_cancelled", R"("clip":"c.mp3","entries":1)"),
         "  ✗ CANCELLED before it played\n"
         "# hint: `plim-tts cancel` took it back; queue it again if it should still be heard.\n"},
    };
    for (const auto& c : cases) {
        // A fresh TestEnv per case keeps one case's log out of the next.
        TestEnv env;
        write_text(env.state_dir() / "events.jsonl", c.log);
        const auto r = env.run({"logs", "--clip", "c.mp3"});
        EXPECT_EQ(r.status, 0) << c.what;
        const auto at = r.out.find("--- clip c.mp3 ---\n");
        ASSERT_NE(at, std::string::npos) << c.what << ": " << r.out;
        // 19 is the length of "--- clip c.mp3 ---\n", so the substring starts right after that
        // line.
        EXPECT_EQ(r.out.substr(at + 19), c.story) << c.what;
    }
}

// --follow prints the records as they are appended until interrupted, then
// the summary (or the clip's story); each run is ended by its pid.
TEST(Logs, FollowPrintsNewRecordsUntilInterrupted) {
    // The first case follows the unfiltered tail and stops on SIGINT. The second follows a clip
    // and stops on SIGTERM, so its rows omit the control record, which names no clip.
    const struct {
        std::vector<std::string> args;
        int signal;
        std::string header;
        std::string rows;  // of the two records appended below
        std::string closing;
    } cases[] = {
        {{"logs", "--follow", "--tail", "1"}, SIGINT,
         "=== plim-tts event log — last 1 of 1 events, following (Ctrl-C to stop) ===\n"
         "      0s ago  pid=4242    enqueue depth=1 mp3=\"/tmp/a/c.mp3\"\n",
         "      0s ago  pid=4242    clip_start clip=\"c.mp3\" id=1\n"
         "      0s ago  pid=4242    control action=\"pause\" ok=true port=1\n",
         "--- summary ---\n"
         "  by kind: {\"clip_start\": 1, \"control\": 1, \"enqueue\": 1}\n"
         "  distinct pids: 1 {4242}\n"},
        {{"logs", "--clip", "c.mp3", "--follow"}, SIGTERM,
         "=== plim-tts event log — clip c.mp3: 1 record(s), following (Ctrl-C to stop) ===\n"
         "      0s ago  pid=4242    enqueue depth=1 mp3=\"/tmp/a/c.mp3\"\n",
         "      0s ago  pid=4242    clip_start clip=\"c.mp3\" id=1\n",
         "--- clip c.mp3 ---\n"
         "  ▶ started, no verdict yet\n"
         "# hint: it is playing now, or the player stopped mid-clip: a new player takes it up where\n"
         "#       the listener was (`plim-tts status` tells which).\n"},
    };
    for (const auto& c : cases) {
        TestEnv env;
        const fs::path log = env.state_dir() / "events.jsonl";
        // One record before start makes the header read "1 of 1", or "1 record(s)" for the clip.
        write_text(log, record("enqueue", R"("mp3":"/tmp/a/c.mp3","depth":1)"));
        BackgroundProcess follow(env, c.args);
        // Waiting for the header ensures the appended records arrive in follow mode rather than in
        // the initial listing.
        ASSERT_TRUE(follow.wait_for_out(c.header)) << follow.out() << follow.err();
        append_line(log, record("clip_start", R"("clip":"c.mp3","id":1)"));
        // Written in two pieces: a line is shown only once it is whole.
        const std::string control = record("control", R"("action":"pause","ok":true,"port":1)");
        // The first 20 bytes carry no newline, so the follower must hold them back.
        append_line(log, control.substr(0, 20));
        // Seeing the clip_start row proves the follower has read past it. The exact comparison at
        // the end confirms the partial control line was not printed early.
        ASSERT_TRUE(follow.wait_for_out(c.header + "      0s ago  pid=4242    clip_start")) << follow.out();
        append_line(log, control.substr(20));
        // Only the unfiltered case expects a control row to wait for. In the clip case the
        // completed line matches nothing and prints nothing.
        if (c.rows.find("control") != std::string::npos) {
            ASSERT_TRUE(follow.wait_for_out(c.header + c.rows)) << follow.out();
        }
        ASSERT_EQ(::kill(follow.pid(), c.signal), 0);
        // An interrupted follow still exits 0 and then prints its closing section. That section
        // counts all three records: enqueue, clip_start and control.
        EXPECT_EQ(follow.wait_exit(), 0) << follow.err();
        EXPECT_EQ(follow.out(), c.header + c.rows + c.closing);
        EXPECT_EQ(follow.err(), "");
    }
}

}  // namespace
}  // namespace plim::test
