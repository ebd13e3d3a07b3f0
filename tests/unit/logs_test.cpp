/*
 * Tests the logs command's text output. format_log_row turns one parsed record into an aligned
 * row: age, pid, kind, then the remaining fields. format_logs splits a whole JSONL text into
 * lines, lists rows for the last `tail` of them, and appends format_log_summary's report, which
 * covers every line. DistinctPids collects the pids that report counts. Every call takes the fixed
 * NOW, so ages never depend on the real clock.
 */
#include <gtest/gtest.h>

#include "commands/logs.hpp"

namespace plim {
namespace {

// A fixed clock in milliseconds: a record with ts_ms 1733904116337 is 5000 ms older, so its row
// reads "5s ago".
constexpr std::uint64_t NOW = 1'733'904'121'337;

// A row is two spaces, the age in seconds right-aligned to five columns, "s ago", two spaces, then
// pid= with the pid left-aligned to seven columns, a space, and the kind. The other fields follow,
// sorted by key (depth before mp3), with ts_ms, pid, kind and timeline left out. Trace: ts_ms 0
// gives 1733904121337 ms, which prints as 1733904121 s and overflows its five columns. A record
// with no ts_ms prints as 0 s old, not as 1733904121 s. poll_age_ms prints "never" both for the
// largest int64 and for 999999999, while 5200 prints as it stands.
TEST(LogsRow, AlignsAndListsExtrasInKeyOrder) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"ts_ms":1733904116337,"pid":4242,"kind":"enqueue","mp3":"/a b/\"q\".mp3","depth":2})",
         "      5s ago  pid=4242    enqueue depth=2 mp3=\"/a b/\\\"q\\\".mp3\"\n"},
        // The timeline never shows; booleans and floats as JSON writes them; nested values compact.
        {R"({"kind":"clip_end","timeline":"t=1 | t=2","ended":false,"dur_s":3.340,"zz":{"b":[1, 2],"a":null}})",
         "      0s ago  pid=0       clip_end dur_s=3.34 ended=false zz={\"a\":null,\"b\":[1,2]}\n"},
        // Wide values widen their columns; a record from the future is 0 s old.
        {R"({"ts_ms":0,"pid":123456789,"kind":"x"})", "  1733904121s ago  pid=123456789 x\n"},
        {R"({"ts_ms":1733904121338,"pid":1,"kind":"x"})", "      0s ago  pid=1       x\n"},
        // Fields of the wrong type count as absent.
        {R"({"ts_ms":-5,"pid":-3,"kind":7})", "      0s ago  pid=0       ?\n"},
        {R"({"ts_ms":1733904116337.0,"pid":"4242","kind":null})", "      0s ago  pid=0       ?\n"},
        {R"({"pid":-0,"kind":"k","é":"ü"})", "      0s ago  pid=0       k é=\"ü\"\n"},
        // A page that never polled: "never", not the sentinel number; a real age as it is.
        {R"({"kind":"audience_wait","poll_age_ms":9223372036854775807})", "      0s ago  pid=0       audience_wait poll_age_ms=never\n"},
        {R"({"kind":"audience_wait","poll_age_ms":999999999})", "      0s ago  pid=0       audience_wait poll_age_ms=never\n"},
        {R"({"kind":"audience_wait","poll_age_ms":5200})", "      0s ago  pid=0       audience_wait poll_age_ms=5200\n"},
        // Anything that is JSON but not an object.
        {R"([1,2,3])", "      0s ago  pid=0       ?\n"},
        {R"("just a string")", "      0s ago  pid=0       ?\n"},
        // What JSON leaves raw (the kind's own text, DEL, C1, bidirectional
        // controls) reaches the terminal escaped all the same.
        {R"({"kind":"\u001b]0;T\u0007x","\u202ekey":"a\u007f\u0085\u2066b"})",
         "      0s ago  pid=0       \\u001b]0;T\\u0007x \\u202ekey=\"a\\u007f\\u0085\\u2066b\"\n"},
    };
    // Each line is parsed first, so the row formatter only ever receives a parsed value;
    // unparseable lines are format_logs' concern.
    for (const auto& [line, want] : cases) EXPECT_EQ(format_log_row(Json::parse(line), NOW), want) << line;
}

TEST(LogsReport, SummarisesTheWholeLogAndListsTheTail) {
    const std::string log =
        R"({"kind":"synth_failed","pid":4250,"ts_ms":1733904111337,"http":503,"attempts":4})" "\n"
        "not json at all\n"
        "\n"
        R"({"kind":"clip_end","pid":4242,"verdict":"ok","timeline":"a"})" "\n"
        R"({"kind":"clip_end","pid":4242,"verdict":"partial"})" "\n"
        R"({"kind":"clip_end","pid":4242})" "\n"
        R"(["an","array"])" "\r\n"
        R"({"kind":"synth_short_body","pid":4250,"bytes":12})" "\n"
        R"({"kind":"open_surface_failed","pid":9,"surface":"wendral","error":"boom"})" "\n"
        R"({"kind":"open_surface_failed","pid":9,"kind":"enqueue","pid":10})" "\n"
        R"({"kind":"clip_end","pid":4242,"verdict":"o\u006b"})";
    // The summary is the same for every tail value, because it is built from the whole log, not
    // from the listed window.
    const std::string summary =
        "--- summary ---\n"
        "  by kind: {\"\": 1, \"clip_end\": 4, \"enqueue\": 1, \"open_surface_failed\": 1, \"synth_failed\": 1, "
        "\"synth_short_body\": 1}\n"
        "  distinct pids: 4 {9, 10, 4242, 4250}\n"
        "  ⚠ 2 clip(s) did NOT fully play\n"
        "  ⚠ 1 synthesis failure(s) (service flap)\n"
        "  ⚠ 1 suspiciously-short synth bod(ies) — possible silent clips\n"
        "  ⚠ 1 surface-open failure(s)\n"
        "# hint: 4 distinct processes logged here. If they're SEPARATE containers (parallel AI\n"
        "#       threads), they each run their own queue+player and can fight over the one shared\n"
        "#       Wendral 'TTS Player' tab — a real cause of 'opened but silent'. Same container = fine.\n"
        "# hint: re-queue the silent clip(s). Inspect a clip_end line's 'timeline' (plim-tts logs shows\n"
        "#       it in the raw jsonl) for stall/waiting/error to see exactly where playback died.\n"
        "# hint: service-tts was flapping. plim-tts already retries transient failures; if it persists,\n"
        "#       chunk long text into shorter clips. NEVER install a local TTS engine (shared-infra rule).\n";
    // These are the 9 listed rows. The "?" row comes from the array line, which ends in \r\n; the
    // carriage return is JSON whitespace, so that line still parses.
    const std::string all_rows =
        "     10s ago  pid=4250    synth_failed attempts=4 http=503\n"
        "      0s ago  pid=4242    clip_end verdict=\"ok\"\n"
        "      0s ago  pid=4242    clip_end verdict=\"partial\"\n"
        "      0s ago  pid=4242    clip_end\n"
        "      0s ago  pid=0       ?\n"
        "      0s ago  pid=4250    synth_short_body bytes=12\n"
        "      0s ago  pid=9       open_surface_failed error=\"boom\" surface=\"wendral\"\n"
        "      0s ago  pid=10      enqueue\n"
        "      0s ago  pid=4242    clip_end verdict=\"ok\"\n";
    struct Case {
        std::uint64_t tail;
        std::string want;
    } cases[] = {
        {0, "=== plim-tts event log — last 0 of 11 events ===\n" + summary},
        {2, "=== plim-tts event log — last 2 of 11 events ===\n"
            "      0s ago  pid=10      enqueue\n"
            "      0s ago  pid=4242    clip_end verdict=\"ok\"\n" + summary},
        // The unparseable lines are in the window but not listed.
        {10, "=== plim-tts event log — last 10 of 11 events ===\n" + all_rows.substr(all_rows.find('\n') + 1) + summary},
        {11, "=== plim-tts event log — last 11 of 11 events ===\n" + all_rows + summary},
        {UINT64_MAX, "=== plim-tts event log — last 11 of 11 events ===\n" + all_rows + summary},
    };
    for (const auto& c : cases) EXPECT_EQ(format_logs(log, c.tail, NOW), c.want) << "tail " << c.tail;
}

// "{"pid":7}" has no kind, so it lists as "?" and counts as kind "". The blank line between the
// last record and the final newline counts as an event, which makes 3 events; the final newline
// itself adds none. The lone "\n" counts as 1 event with no row. With one pid and no failures, no
// warnings or hints follow.
TEST(LogsReport, QuietLogHasNoWarningsOrHints) {
    const std::string log = "{\"kind\":\"clip_end\",\"pid\":7,\"verdict\":\"ok\"}\n{\"pid\":7}\n\n";
    EXPECT_EQ(format_logs(log, 40, NOW),
              "=== plim-tts event log — last 3 of 3 events ===\n"
              "      0s ago  pid=7       clip_end verdict=\"ok\"\n"
              "      0s ago  pid=7       ?\n"
              "--- summary ---\n"
              "  by kind: {\"\": 1, \"clip_end\": 1}\n"
              "  distinct pids: 1 {7}\n");
    EXPECT_EQ(format_logs("\n", 40, NOW),
              "=== plim-tts event log — last 1 of 1 events ===\n--- summary ---\n  by kind: {}\n  distinct pids: 0 {}\n");
}

TEST(LogsReport, KindsNeedingEscapesStayReadable) {
    LogSummary s;
    s.by_kind = {{"a\"b", 1}, {"c\\d\n", 2}, {"e\u202ef\xc2\x85", 3}};
    EXPECT_EQ(format_log_summary(s), "--- summary ---\n  by kind: {\"a\\\"b\": 1, \"c\\\\d\\n\": 2, \"e\\u202ef\\u0085\": 3}\n"
                                     "  distinct pids: 0 {}\n");
}

// The pids fall on both sides of 64 and of 4194304 (2^22), and include 0 and the largest uint64.
// The 11 inserts hold 3 repeats, so size is 8, and sorted() returns them in ascending order.
TEST(LogsReport, DistinctPidsAcrossTheDenseAndSparseRanges) {
    DistinctPids pids;
    for (const std::uint64_t pid : {4250ull, 63ull, 64ull, 0ull, 4194303ull, 4194304ull, 18446744073709551615ull,
                                    4250ull, 64ull, 4194304ull, 1ull << 40})
        pids.insert(pid);
    EXPECT_EQ(pids.size(), 8u);
    EXPECT_EQ(pids.sorted(), (std::vector<std::uint64_t>{0, 63, 64, 4250, 4194303, 4194304, 1ull << 40,
                                                         18446744073709551615ull}));
}

}  // namespace
}  // namespace plim
