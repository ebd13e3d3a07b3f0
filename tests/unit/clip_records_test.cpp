/*
 * Tests scan_clip_records and ClipEndWatch against a log of JSON lines. The scan tests compare the
 * pre-filtered scan with a plain parse of every line of the same text. They then check where a
 * scan stops and which offset it reports, for stopped, unterminated and over-long lines. The Watch
 * tests append text to a log and call look() again and again on one ClipEndWatch, so they rely on
 * the watch keeping its place between calls. They also check how records are matched by clip,
 * time, source, entry and kind.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "events/clip_records.hpp"
#include "events/event_log.hpp"
#include "support/test_env.hpp"

namespace plim {
namespace {

using namespace std::string_literals;

// Every record of `clip`, found by parsing every line: what the pre-filtered
// scan must reproduce.
std::vector<Json> parse_every_line(const std::string& text, const std::string& clip) {
    // Splits on '\n' only, so a "\r\n" line keeps its '\r' for parse_event_line to judge. An empty
    // line and a final line without a newline are each parsed too. Only a string "clip" equal to
    // `clip` counts, so "a.mp3x" and "A.MP3" never match "a.mp3".
    std::vector<Json> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t nl = text.find('\n', at);
        const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (auto rec = parse_event_line(line)) {
            const auto it = rec->find("clip");
            if (it != rec->end() && it->is_string() && *it == clip) out.push_back(*rec);
        }
        // With no newline left, the piece just handled was the unterminated tail; stopping here
        // keeps npos + 1 from wrapping to 0 and starting over.
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return out;
}

std::vector<Json> scan_all(const std::filesystem::path& file, const std::string& clip) {
    std::vector<Json> out;
    // Each call opens its own descriptor and scans from offset 0. The visitor always returns true,
    // so every match is collected and the scan never stops early.
    const int fd = ::open(file.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    scan_clip_records(fd, 0, clip, [&](const Json& rec) {
        out.push_back(rec);
        return true;
    });
    ::close(fd);
    return out;
}

TEST(ClipRecords, PrefilteredScanEqualsParsingEveryLine) {
    test::TestEnv env;
    // Record 8 puts this filler before its clip member, so the scan must judge a line whose match
    // comes only after the first block.
    const std::string long_text((1 << 20) + 100, 'y');  // longer than one read
    const std::string text =
        R"({"clip":"a.mp3","kind":"clip_start","n":1})" "\n"
        R"({"clip":"\u0061.mp3","kind":"clip_end","n":2})" "\n"        // escaped: still a.mp3
        R"({"clip":"b.mp3","note":"a.mp3","n":3})" "\n"               // name elsewhere only
        R"({"clip":"a.mp3x","n":4})" "\n"
        R"({"clip":"A.MP3","n":5})" "\n"
        "[\"a.mp3\"]\n"                                                // not an object
        R"({"clip":"a.mp3","n":)" "\n"                                // broken
        "\n"
        R"({"clip":"a.mp3","bad":")" "\xff\xfe" R"(","n":6})" "\n"    // invalid UTF-8: skipped alone
        R"({"clip":"a.mp3","n":7})" "\r\n"
        R"({"text":")" + long_text + R"(","clip":"a.mp3","n":8})" "\n"
        R"({"clip":"a.mp3","path":"C:\\x","n":9})" "\n"
        R"({"clip":"a.mp3","n":10})";                                  // no final newline
    const auto file = env.root / "events.jsonl";
    test::write_text(file, text);
    // The empty name and a lone quote occur only inside other tokens, and "zzz" not at all. Each
    // must still give exactly what parsing every line gives, even when that is nothing.
    for (const std::string clip : {"a.mp3", "b.mp3", "A.MP3", "", "\"", "zzz"}) {
        const auto expected = parse_every_line(text, clip);
        EXPECT_EQ(scan_all(file, clip), expected) << "clip '" << clip << "'";
    }
    std::vector<int> seen;
    // Of the a.mp3 lines, 3 names it only in another member, 4 and 5 differ in spelling, and 6
    // holds invalid UTF-8. The two unnumbered lines do not parse. That leaves 1, 2 (escaped), 7
    // (CRLF), 8 (after the filler), 9 and 10 (no final newline).
    for (const auto& rec : scan_all(file, "a.mp3")) seen.push_back(rec["n"]);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 7, 8, 9, 10}));
}

TEST(ClipRecords, ScanStopsWhenAskedAndReportsTheLastWholeLine) {
    test::TestEnv env;
    const std::string first = R"({"clip":"a.mp3","n":1})" "\n";
    const std::string second = R"({"clip":"a.mp3","n":2})" "\n";
    const auto file = env.root / "events.jsonl";
    test::write_text(file, first + second + R"({"clip":"a.mp3","n":3})");
    const int fd = ::open(file.c_str(), O_RDONLY);
    int visits = 0;
    // The visitor returns false on its second call, so the scan stops after record 2. next_offset
    // then lies just past record 2's newline, not at the start of record 3.
    ClipScan scan = scan_clip_records(fd, 0, "a.mp3", [&](const Json&) { return ++visits < 2; });
    EXPECT_TRUE(scan.stopped);
    EXPECT_EQ(visits, 2);
    EXPECT_EQ(scan.next_offset, first.size() + second.size());

    // From the middle: the unterminated last line is visited but not consumed.
    visits = 0;
    // Starting at first.size() skips record 1. Records 2 and 3 are both visited, yet next_offset
    // stays at the end of record 2, so record 3 is read again once it is whole.
    scan = scan_clip_records(fd, first.size(), "a.mp3", [&](const Json&) { return ++visits, true; });
    EXPECT_FALSE(scan.stopped);
    EXPECT_EQ(visits, 2);
    EXPECT_EQ(scan.next_offset, first.size() + second.size());
    ::close(fd);

    // A line over the reader's cap, last in the log: read once its newline is
    // there, though no block ever held it, so the next look starts after it.
    const std::string too_long = R"({"clip":"a.mp3","x":")" + std::string(EventLogReader::MAX_LINE, 'z') + "\"}";
    for (const std::string& end : {"\n"s, ""s}) {
        test::write_text(file, first + too_long + end);
        const int again = ::open(file.c_str(), O_RDONLY);
        visits = 0;
        scan = scan_clip_records(again, 0, "a.mp3", [&](const Json&) { return ++visits, true; });
        EXPECT_EQ(visits, 1);
        // In both endings only the first record is visited. Without a newline the long line is not
        // consumed, and next_offset stays after the first record. With one, next_offset moves past
        // the long line and its newline.
        EXPECT_EQ(scan.next_offset, end.empty() ? first.size() : first.size() + too_long.size() + 1);
        ::close(again);
    }
}

// Each test writes its log under env.root and watches clip "r.mp3" from SINCE.
class Watch : public ::testing::Test {
protected:
    test::TestEnv env;
    std::filesystem::path log = env.root / "events.jsonl";
    // A record whose ts_ms is below this is older than the watch and never ends it; end_line(SINCE
    // - 1, ...) sits just under that bound.
    static constexpr std::uint64_t SINCE = 1000;

    // One newline-terminated clip_end record for r.mp3 with the given time and verdict.
    static std::string end_line(std::uint64_t ts, const std::string& verdict) {
        return R"({"clip":"r.mp3","kind":"clip_end","ts_ms":)" + std::to_string(ts) + R"(,"verdict":")" + verdict +
               "\"}\n";
    }
    // n synth_ok lines with no clip member; they lengthen the log without adding anything a watch
    // could match.
    static std::string filler(int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += R"({"kind":"synth_ok","out":"/tmp/x.mp3","ts_ms":)" + std::to_string(i) + "}\n";
        return s;
    }
    // Reads the current text (empty when the log does not exist yet) and writes it back with
    // `text` added.
    void append(const std::string& text) {
        std::string now = std::filesystem::exists(log) ? test::read_text(log) : "";
        test::write_text(log, now + text);
    }
};

TEST_F(Watch, SeesAppendsIncludingALineCompletedLater) {
    // The watch is made before the log exists, so look() must cope with a missing file and pick
    // the file up once it appears.
    ClipEndWatch watch(log, "r.mp3", SINCE);
    EXPECT_EQ(watch.look(), std::nullopt);  // no log yet
    // The clip_end at SINCE - 1 is too old and a clip_start is no end, so this look still finds
    // nothing.
    append(filler(50) + end_line(SINCE - 1, "ok") + R"({"clip":"r.mp3","kind":"clip_start","ts_ms":2000})" "\n");
    EXPECT_EQ(watch.look(), std::nullopt);
    append(R"({"clip":"r.mp3","kind":"clip_end","ts_ms)");  // half-written record
    EXPECT_EQ(watch.look(), std::nullopt);
    // Completing the line makes the earlier half count, which it can only do if the watch left
    // that partial line unconsumed.
    append(R"(":3000})" "\n" + end_line(4000, "ok"));
    const auto found = watch.look();
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["ts_ms"], 3000);  // the first one in file order
    // The match has no verdict member, so a clip_end counts without one.
    EXPECT_EQ(found->find("verdict"), found->end());
}

// A record that is not UTF-8 is no record; the good lines around it count.
TEST_F(Watch, ALineThatIsNotUtf8HidesOnlyItself) {
    // The first line carries a byte that is not valid UTF-8 inside its verdict, and the second is
    // a lone such byte. Both are passed over and the third line, at 3000, matches.
    append(R"({"clip":"r.mp3","kind":"clip_end","ts_ms":2000,"verdict":"o\xe9k"})" "\n\xff\n" + end_line(3000, "ok"));
    ClipEndWatch watch(log, "r.mp3", SINCE);
    const auto found = watch.look();
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)["ts_ms"], 3000);
}

// Another thread's clip of the same name, from another place, does not end a
// wait for this one; a record that names no place still does.
TEST_F(Watch, WithASourceOnlyThatPlaceOrNoneCounts) {
    append(R"({"clip":"r.mp3","kind":"clip_end","src":"/b/r.mp3","ts_ms":3000,"verdict":"ok"})" "\n"
           R"({"clip":"r.mp3","kind":"clip_end","src":"/a/r.mp3","ts_ms":4000,"verdict":"partial"})" "\n"
           R"({"clip":"r.mp3","kind":"clip_end","ts_ms":5000,"verdict":"error"})" "\n");
    // With a source, the /b record at 3000 is passed over and /a/r.mp3 takes its own record at
    // 4000. /c/r.mp3 matches neither source, so it takes the source-less record at 5000.
    const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
        {std::nullopt, 3000},  // any clip of the name
        {"/a/r.mp3", 4000},
        {"/c/r.mp3", 5000},
    };
    for (const auto& [src, ts] : cases) {
        ClipEndWatch watch(log, "r.mp3", SINCE, src);
        const auto found = watch.look();
        ASSERT_TRUE(found) << src.value_or("-");
        EXPECT_EQ((*found)["ts_ms"], ts) << src.value_or("-");
    }
}

// Clips taken out by the queue: a cancel ends any wait on the name; a
// supersede or an expiry only the wait on the entry it names (when the wait
// knows its entry).
TEST_F(Watch, TakenOutRecordsEndTheWaitOfTheirEntry) {
    append(R"({"by":"r.mp3","clip":"r.mp3","entry":"e1","kind":"clip_superseded","ts_ms":2000})" "\n"
           R"({"clip":"r.mp3","entry":"e2","expires_ms":1,"kind":"clip_expired","ts_ms":3000})" "\n");
    // With no entry the supersede at 2000 ends the wait. "e1" matches that supersede, while "e2"
    // skips it for its own expiry at 3000.
    const std::pair<std::optional<std::string>, std::uint64_t> cases[] = {
        {std::nullopt, 2000},
        {"e1", 2000},
        {"e2", 3000},
    };
    for (const auto& [entry, ts] : cases) {
        ClipEndWatch watch(log, "r.mp3", SINCE, std::nullopt, entry);
        const auto found = watch.look();
        ASSERT_TRUE(found) << entry.value_or("-");
        EXPECT_EQ((*found)["ts_ms"], ts) << entry.value_or("-");
    }
    // "e3" is named by neither record, so nothing ends this wait until a clip_cancelled, which
    // names no entry, is appended.
    ClipEndWatch other(log, "r.mp3", SINCE, std::nullopt, "e3");
    EXPECT_EQ(other.look(), std::nullopt);
    append(R"({"clip":"r.mp3","entries":1,"kind":"clip_cancelled","ts_ms":4000})" "\n");
    ASSERT_TRUE(other.look());
}

TEST_F(Watch, RecordsWithoutAnIntegerTimeCountAsOld) {
    // The three records lack ts_ms, give it as a float, or give it negative. None counts from
    // SINCE, yet a watch from 0 still finds one.
    append(R"({"clip":"r.mp3","kind":"clip_end","verdict":"ok"})" "\n"
           R"({"clip":"r.mp3","kind":"clip_end","ts_ms":5000.0,"verdict":"ok"})" "\n"
           R"({"clip":"r.mp3","kind":"clip_end","ts_ms":-5,"verdict":"ok"})" "\n");
    ClipEndWatch watch(log, "r.mp3", SINCE);
    EXPECT_EQ(watch.look(), std::nullopt);
    ClipEndWatch from_zero(log, "r.mp3", 0);
    EXPECT_TRUE(from_zero.look());
}

TEST_F(Watch, StartsOverWhenTheLogIsReplacedShrunkOrRewritten) {
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"replaced by rename with a longer file",
         [&] {
             test::write_text(env.root / "new", filler(300) + end_line(SINCE, "partial"));
             std::filesystem::rename(env.root / "new", log);
         }},
        {"truncated to a shorter file", [&] { test::write_text(log, end_line(SINCE, "partial")); }},
        {"rewritten in place, longer, same inode",
         [&] {
             // This keeps the inode and leaves the file longer than before, so neither a new inode
             // nor a shorter size shows the change.
             const int fd = ::open(log.c_str(), O_WRONLY | O_TRUNC);
             const std::string text = end_line(SINCE, "partial") + filler(300);
             ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
             ::close(fd);
         }},
    };
    for (const auto& c : cases) {
        // Each case starts from 100 filler lines, so the first look reads past them and finds
        // nothing.
        std::filesystem::remove(log);
        append(filler(100));
        ClipEndWatch watch(log, "r.mp3", SINCE);
        EXPECT_EQ(watch.look(), std::nullopt) << c.what;
        c.change();
        const auto found = watch.look();
        ASSERT_TRUE(found) << c.what;
        // After every change the matching record is at offset 0, so it is found only if the watch
        // reads from the start again.
        EXPECT_EQ((*found)["verdict"], "partial") << c.what;
    }
}

}  // namespace
}  // namespace plim
