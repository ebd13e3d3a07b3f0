/*
 * Runs the plim-tts `pron add` command through TestEnv and checks where a proposed pronunciation
 * lands. If a kestrum checkout is found, through PLIM_KESTRUM or under HOME/project/kestrum, the
 * proposal goes into its pronunciations.json; otherwise it goes into a JSON array queue in the
 * state directory. The PronAdd fixture points PLIM_KESTRUM at a directory that is never created
 * and fixes USER, so each test starts in queue mode unless it writes a checkout and repoints the
 * variable. The tests pin stdout, stderr, exit status and the exact bytes left in the queue or
 * checkout.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "base/json.hpp"
#include "support/test_env.hpp"

namespace plim::test {
namespace {

namespace fs = std::filesystem;

// Gives today's date in UTC as YYYY-MM-DD, the form the tests expect in added_date and in the
// checkout's updated field. gmtime_r keeps the date independent of the machine's time zone.
std::string today_utc() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // Ten characters plus the terminator fit well inside 16 bytes, so strftime never returns 0
    // here and the buffer is always filled.
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
}

// Every test gets a fresh TestEnv, so no queue, checkout or variable carries over from one test to
// the next.
class PronAdd : public ::testing::Test {
protected:
    TestEnv env;
    // The queue lives directly in the state directory; tests read it back to compare bytes, or
    // check that it does not exist.
    fs::path queue() const { return env.state_dir() / "proposed-pronunciations.json"; }
    // The relative layout under any checkout root; the HOME lookup test reuses it under
    // env.home/project/kestrum.
    fs::path kestrum_file(const fs::path& dir) const {
        return dir / "skills" / "tts-pronunciation" / "pronunciations.json";
    }
    void SetUp() override {
        // The shared checkout is the last candidate; a machine holding one would
        // turn every queue case into a write to it.
        ASSERT_FALSE(fs::exists("/home/plim/project/kestrum/skills/tts-pronunciation/pronunciations.json"));
        // A path under the test root that nothing creates, so the variable names no checkout and
        // the command falls back to the queue; USER is fixed so added_by is predictable.
        env.set("PLIM_KESTRUM", (env.root / "no-checkout-here").string());
        env.set("USER", "tester");
    }
};

// Written form, narration and reason are all padded with spaces, tabs or newlines; the expected
// entry holds them trimmed.
TEST_F(PronAdd, QueuesWithoutACheckoutAndPrintsTheEntry) {
    // The date is sampled before and after the run. If the run crosses UTC midnight, the command
    // may have written either date.
    const std::string before = today_utc();
    auto r = env.run({"pron", "add", "  Wendral ", "\twen drall\n", "--reason", "  sounds off  "});
    const std::string after = today_utc();
    ASSERT_EQ(r.status, 0) << r.err;
    Json entry = {{"added_by", "tester"},
                  {"added_date", before},
                  {"engines_confirmed", {"edge-tts"}},
                  {"narration", "wen drall"},
                  {"reason", "sounds off"},
                  {"written", "Wendral"}};
    // Takes the later date only when the dates differ and the output really contains it, so a run
    // spanning midnight still matches exactly.
    if (before != after && r.out.find(after) != std::string::npos) entry["added_date"] = after;
    // Stdout holds the confirmation with the new pending count, followed by the pretty-printed
    // entry. Stderr carries only the hint line that introduces that entry.
    EXPECT_EQ(r.out, "OK: queued in " + queue().string() + " (1 pending)\n" + dump_pretty(entry) + "\n");
    EXPECT_EQ(r.err, "Hint: no kestrum checkout found. JSON entry:\n");
    // The queue file is a pretty-printed array of the one entry, followed by a newline.
    EXPECT_EQ(read_text(queue()), dump_pretty(Json::array({entry})) + "\n");

}

// A proposal already pending is one proposal: the same written form and
// narration (in any case, any reason) add nothing; another narration does.
TEST_F(PronAdd, AProposalAlreadyPendingAddsNothing) {
    // The first proposal sets the pending count to 1 before the table runs.
    ASSERT_EQ(env.run({"pron", "add", "nginx", "engine x"}).status, 0);
    // A pending value of 0 means "already pending": the file must be byte-for-byte unchanged.
    // Trace: an exact repeat is a duplicate; upper-case, padding and a new reason are still a
    // duplicate; a new narration "engine ex" is added, making 2; repeating that is again a
    // duplicate, now reported with 2 pending.
    const struct {
        std::vector<std::string> args;
        std::size_t pending;  // 0: nothing added
    } cases[] = {
        {{"nginx", "engine x"}, 0},
        {{" NGINX ", "Engine X", "--reason", "again"}, 0},
        {{"nginx", "engine ex"}, 2},
        {{"nginx", "engine ex"}, 0},
    };
    // Holds the count the "already pending" message must show; it changes only when a case adds an
    // entry.
    std::size_t pending = 1;
    for (const auto& c : cases) {
        std::vector<std::string> args{"pron", "add"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        // Snapshot taken so a duplicate can be shown to leave the queue untouched.
        const std::string before = read_text(queue());
        const auto r = env.run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.pending == 0) {
            EXPECT_EQ(r.out, "OK: already pending in " + queue().string() + " (" + std::to_string(pending) +
                                 " pending) — nothing added\n");
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(read_text(queue()), before);
        } else {
            // Only the third case adds an entry, which is why the queued message is expected with
            // a count of 2.
            pending = c.pending;
            EXPECT_TRUE(r.out.starts_with("OK: queued in " + queue().string() + " (2 pending)\n")) << r.out;
        }
    }
}

// added_by comes from PLIM_USER when it is set, even to an empty string; otherwise from USER;
// otherwise "unknown". Values that are not valid UTF-8 are skipped. An empty or whitespace-only
// reason falls back to the default reason text.
TEST_F(PronAdd, UserAndReasonDefaults) {
    struct Case {
        std::optional<std::string> plim_user, user;
        std::string reason_arg;
        std::string added_by;
    } cases[] = {
        {"pat", "tester", "", "pat"},
        {std::nullopt, "tester", "   ", "tester"},
        {std::nullopt, std::nullopt, "", "unknown"},
        {"", "tester", "", ""},
        {"\xff", "\xfe", "", "unknown"},
    };
    // Counts the cases, so a failing check names which case it came from.
    int n = 0;
    for (const auto& c : cases) {
        // Both variables are cleared first, so a value from the previous case cannot leak into the
        // next.
        env.unset("PLIM_USER");
        env.unset("USER");
        if (c.plim_user) env.set("PLIM_USER", *c.plim_user);
        if (c.user) env.set("USER", *c.user);
        // Another word each time: the same proposal again would add nothing.
        const std::string written = "kestrum" + std::to_string(&c - cases);
        auto r = env.run({"pron", "add", written, "kess trum", "--reason", c.reason_arg});
        ASSERT_EQ(r.status, 0) << r.err;
        // The newest proposal is the last element of the queue array.
        const Json last = parse_json(read_text(queue()))->back();
        EXPECT_EQ(last["added_by"], c.added_by) << ++n;
        EXPECT_EQ(last["reason"], "Added via plim-tts pron add.");
    }
}

// The checkout holds an entry matching "ärger-TTS" only when case is ignored, a stray string and
// another object with an extra field. The expected result drops the matching entry, keeps the
// other two in order and unchanged, and appends the new entry: 3 - 1 + 1 = 3 entries. version is
// kept and updated is set to today.
TEST_F(PronAdd, AppendsToTheCheckoutReplacingTheSameWrittenFormInAnyCase) {
    const fs::path checkout = env.root / "kestrum";
    env.set("PLIM_KESTRUM", checkout.string());
    write_text(kestrum_file(checkout), R"({"version": 3, "updated": "2020-01-01", "entries": [
        {"written": "ÄRGER-tts", "narration": "old"}, "stray", {"written": "other", "narration": "x", "extra": [1]}]})");
    auto r = env.run({"pron", "add", "ärger-TTS", "air ger"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string path = kestrum_file(checkout).string();
    EXPECT_EQ(r.out, "OK: 3 entries in " + path + "\n");
    EXPECT_EQ(r.err, "Hint: commit + push " + path + " so service-tts picks it up on next redeploy\n");

    const std::string text = read_text(kestrum_file(checkout));
    // The rewritten file ends with a newline after the closing brace and is laid out exactly as
    // dump_pretty would lay it out.
    ASSERT_TRUE(text.ends_with("}\n")) << text;
    const Json root = *parse_json(text);
    EXPECT_EQ(text, dump_pretty(root) + "\n");
    EXPECT_EQ(root["version"], 3);
    EXPECT_EQ(root["updated"], today_utc());
    ASSERT_EQ(root["entries"].size(), 3u);
    EXPECT_EQ(root["entries"][0], "stray");
    EXPECT_EQ(root["entries"][1], (Json{{"written", "other"}, {"narration", "x"}, {"extra", {1}}}));
    EXPECT_EQ(root["entries"][2]["written"], "ärger-TTS");
    EXPECT_EQ(root["entries"][2]["reason"], "Added via plim-tts pron add.");
    // In checkout mode the queue is never created.
    EXPECT_FALSE(fs::exists(queue()));
}

// The written forms compare after full lower-casing: the forms below are
// the same word to a reader, though no single code point maps onto the other.
TEST_F(PronAdd, SameWrittenFormUnderFullLowerCasing) {
    // Each case stores one form and adds another form of the same word. They differ only under
    // full lower-casing, which can turn one code point into several. The third case swaps the
    // direction to show that the comparison works both ways.
    const fs::path checkout = env.root / "kestrum";
    env.set("PLIM_KESTRUM", checkout.string());
    const struct {
        std::string stored;
        std::string added;
    } cases[] = {
        {"οδος", "ΟΔΟΣ"},
        {"i\xCC\x87stanbul", "İSTANBUL"},
        {"ΟΔΟΣ", "οδος"},
    };
    for (const auto& c : cases) {
        // The file is rewritten for each case with the stored form first and "other" second, so a
        // replacement shows up as "other" moving to index 0 and the added form following it.
        write_text(kestrum_file(checkout),
                   R"({"entries": [{"written": ")" + c.stored + R"(", "narration": "old"}, {"written": "other"}]})");
        const auto r = env.run({"pron", "add", c.added, "new"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Json entries = (*parse_json(read_text(kestrum_file(checkout))))["entries"];
        // Three entries here would mean the added form was not seen as the stored one.
        ASSERT_EQ(entries.size(), 2u) << c.added << ": " << entries.dump();
        EXPECT_EQ(entries[0]["written"], "other") << c.added;
        EXPECT_EQ(entries[1]["written"], c.added);
    }
}

// PLIM_KESTRUM still names the fixture's missing directory, so finding the checkout under
// HOME/project/kestrum proves the command falls back to the HOME path. "1 entries" is the
// command's literal wording.
TEST_F(PronAdd, FindsTheCheckoutUnderHomeWhenTheVariableNamesNone) {
    write_text(kestrum_file(env.home / "project" / "kestrum"), R"({"entries": []})");
    auto r = env.run({"pron", "add", "a", "b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "OK: 1 entries in " + kestrum_file(env.home / "project" / "kestrum").string() + "\n");
}

// Every failure exits with status 1, prints nothing on stdout, leaves the checkout file as it was
// and creates no queue. Blank input counts as missing even when the blank is U+3000. The parse
// case checks only a prefix, because the parser's own message follows it.
TEST_F(PronAdd, Failures) {
    const fs::path checkout = env.root / "kestrum";
    struct Case {
        std::string file;  // kestrum file content; empty = no checkout
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"", {"pron", "add", "  ", "x"}, "Error: written and narration are required\n"},
        {"", {"pron", "add", "x", "\u3000"}, "Error: written and narration are required\n"},
        {"[]", {"pron", "add", "a", "b"}, "Error: not an object\n"},
        {R"({"entries": {}})", {"pron", "add", "a", "b"}, "Error: no entries array\n"},
        {"{oops", {"pron", "add", "a", "b"}, "Error: parse " + kestrum_file(checkout).string() + ": "},
    };
    for (const auto& c : cases) {
        // Once a case writes the file, PLIM_KESTRUM keeps pointing at the checkout for the cases
        // after it. The two blank-input cases run before that and are refused before any file is
        // used.
        if (!c.file.empty()) {
            write_text(kestrum_file(checkout), c.file);
            env.set("PLIM_KESTRUM", checkout.string());
        }
        auto r = env.run(c.args);
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        if (!c.file.empty()) {
            EXPECT_EQ(read_text(kestrum_file(checkout)), c.file);
        }
        EXPECT_FALSE(fs::exists(queue()));
    }
    // PLIM_KESTRUM still names the checkout from the last case, yet the expected error concerns
    // HOME, so the HOME check comes first.
    env.unset("HOME");
    auto r = env.run({"pron", "add", "a", "b"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: no $HOME\n");
}

// Covers both a JSON object and bytes that are not valid UTF-8. Either one is renamed to a name
// starting "proposed-pronunciations.json.unreadable-", a new queue holding only the new entry
// takes its place, and stderr names both paths.
TEST_F(PronAdd, AQueueThatIsNotAnArrayIsSetAsideNotLost) {
    for (const std::string old : {"{\"not\": \"an array\"}", "garbage\xff"}) {
        write_text(queue(), old);
        auto r = env.run({"pron", "add", "a", "b"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("(1 pending)"), std::string::npos);
        EXPECT_EQ(parse_json(read_text(queue()))->size(), 1u);

        // Scans the state directory for the renamed file; exactly one must exist, holding the old
        // bytes.
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(env.state_dir()))
            if (e.path().filename().string().starts_with("proposed-pronunciations.json.unreadable-"))
                aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_text(aside[0]), old);
        EXPECT_TRUE(r.err.starts_with("plim-tts: " + queue().string() + " is not a JSON array — moved it to " +
                                      aside[0].string() + "\n"))
            << r.err;
        // Removing the renamed file lets the next iteration again expect exactly one.
        fs::remove(aside[0]);
    }
}

}  // namespace
}  // namespace plim::test
