#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace plim::test {
namespace {

// Records stamped far ahead of any clock reading show as 0 s old, so the
// expected text is exact.
constexpr const char* LOG =
    R"({"kind":"enqueue","pid":4242,"ts_ms":99999999999999,"mp3":"/tmp/reply.mp3","depth":1})" "\n"
    R"({"kind":"clip_end","pid":4250,"ts_ms":99999999999999,"clip":"reply.mp3","verdict":"no-playback","dur_s":0.0,)"
    R"("reached_s":0.0,"ended":false,"err":0,"timeline":"t=0&e=waiting | t=0&e=stalled"})" "\n"
    "[1,2]\n"
    "{\"kind\":\"synth_fai\n";  // cut short by a concurrent append: counted, not listed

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

    auto r = env.run({"logs"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string("=== plim-tts event log — last 4 of 4 events ===\n"
                                 "      0s ago  pid=4242    enqueue depth=1 mp3=\"/tmp/reply.mp3\"\n"
                                 "      0s ago  pid=4250    clip_end clip=\"reply.mp3\" dur_s=0.0 ended=false err=0 "
                                 "reached_s=0.0 verdict=\"no-playback\"\n"
                                 "      0s ago  pid=0       ?\n") +
                         SUMMARY);

    r = env.run({"logs", "--tail", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("=== plim-tts event log — last 0 of 4 events ===\n") + SUMMARY);

    r = env.run({"logs", "--tail=2"});
    EXPECT_EQ(r.out, std::string("=== plim-tts event log — last 2 of 4 events ===\n"
                                 "      0s ago  pid=0       ?\n") +
                         SUMMARY);
}

TEST(Logs, MissingLogAndMissingHome) {
    TestEnv env;
    auto r = env.run({"logs"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "no events logged yet (" + (env.state_dir() / "events.jsonl").string() + ")\n");
    EXPECT_EQ(r.err, "");

    // A line that is not UTF-8 is no record, as check and --confirm see it
    // too: counted, not listed.
    write_text(env.state_dir() / "events.jsonl", "{\"kind\":\"x\xff\"}\n");
    r = env.run({"logs"});
    EXPECT_EQ(r.out,
              "=== plim-tts event log — last 1 of 1 events ===\n"
              "--- summary ---\n"
              "  by kind: {}\n"
              "  distinct pids: 0 {}\n");

    env.unset("HOME");
    r = env.run({"logs"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: no $HOME\n");
}

}  // namespace
}  // namespace plim::test
