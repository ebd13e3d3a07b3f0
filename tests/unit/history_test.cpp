/*
 * Tests the clip history: time stamps and text formats, clip sidecar files and the on-disk store
 * under HOME. The format tests check exact strings and what `parse_clip` and `read_clip_meta`
 * accept. The `HistoryStore` fixture gives each test a fresh HOME and working directory, so that
 * `save_clip`, `list_clips`, `resolve_clip_id`, `delete_clip`, `latest_clip` and
 * `resolve_play_target` all work inside `dir()`. Several tests plant symlinks, FIFOs and files
 * outside the store to show that ids cannot lead out of it and that files the store cannot use are
 * skipped.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "base/error.hpp"
#include "history/clip_meta.hpp"
#include "history/history.hpp"
#include "support/test_env.hpp"

namespace plim {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

// Builds a time point from whole seconds plus nanoseconds, cast to the clock's own duration.
system_clock::time_point at(std::int64_t secs, std::int64_t nanos = 0) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos)));
}

// Runs f and returns the message of any Error it throws, or "(no error)" if it returns normally.
// Other exception types pass through.
std::string error_of(auto&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(HistoryFormats, StampAndCreatedAt) {
    const std::int64_t t = 1736933412;  // 2025-01-15 09:30:12 UTC
    // The stamp keeps only whole seconds: 999'999'999 ns does not round up to 09:30:13.
    EXPECT_EQ(history_stamp(at(t, 999'999'999)), "20250115-093012");
    struct Case {
        std::int64_t nanos;
        const char* text;
    } cases[] = {
        {0, "2025-01-15T09:30:12+00:00"},
        {345'000'000, "2025-01-15T09:30:12.345+00:00"},
        {1'000'000, "2025-01-15T09:30:12.001+00:00"},
        {345'678'000, "2025-01-15T09:30:12.345678+00:00"},
        {345'678'901, "2025-01-15T09:30:12.345678901+00:00"},
        {5, "2025-01-15T09:30:12.000000005+00:00"},
    };
    // The fraction is written with 3, 6 or 9 digits, the shortest that holds the nanoseconds
    // exactly, and is left out when it is zero. For example, 345'000'000 gives .345, 345'678'000
    // gives .345678 and 5 ns gives .000000005.
    for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(at(t, c.nanos)), c.text) << c.nanos;
}

TEST(HistoryFormats, ClipHashIsFirstFourDigestBytes) {
    // Eight hex characters, that is, the first four bytes of the digest.
    EXPECT_EQ(clip_hash("abc"), "ba7816bf");
    EXPECT_EQ(clip_hash(""), "e3b0c442");
}

TEST(HistoryFormats, SidecarTextHasFixedOrderAndReadsBack) {
    Clip c{"20250115-093012-ba7816bf", "Hi \"there\"", "en-US-AndrewNeural", "+0%",
           "2025-01-15T09:30:12.345+00:00", 3, "cli", "abc"};
    // The sidecar keeps a fixed key order with two-space indents, and the quotes in the text are
    // escaped.
    EXPECT_EQ(clip_sidecar_text(c),
              "{\n"
              "  \"id\": \"20250115-093012-ba7816bf\",\n"
              "  \"text\": \"Hi \\\"there\\\"\",\n"
              "  \"voice\": \"en-US-AndrewNeural\",\n"
              "  \"rate\": \"+0%\",\n"
              "  \"created_at\": \"2025-01-15T09:30:12.345+00:00\",\n"
              "  \"size_bytes\": 3,\n"
              "  \"source\": \"cli\",\n"
              "  \"tts_hash\": \"abc\"\n"
              "}");
    EXPECT_EQ(parse_clip(clip_sidecar_text(c)), c);
    c.tts_hash.reset();
    // With no hash, the tts_hash key is left out entirely rather than written as null.
    EXPECT_EQ(clip_sidecar_text(c).find("tts_hash"), std::string::npos);
    EXPECT_EQ(parse_clip(clip_sidecar_text(c)), c);
    // The compact Json form sorts its keys alphabetically; tts_hash is absent because it was reset
    // above.
    EXPECT_EQ(dump_compact(Json(c)), R"({"created_at":"2025-01-15T09:30:12.345+00:00","id":"20250115-093012-ba7816bf",)"
                              R"("rate":"+0%","size_bytes":3,"source":"cli","text":"Hi \"there\"",)"
                              R"("voice":"en-US-AndrewNeural"})");
}

TEST(HistoryFormats, SidecarReadingAcceptsAndRejects) {
    const std::string base = R"("id":"x","text":"t","voice":"v","rate":"r","created_at":"c","size_bytes":1)";
    struct Case {
        std::string json;
        bool reads;
    } cases[] = {
        {"{" + base + R"(,"source":"ui"})", true},
        {"{" + base + R"(,"source":"ui","tts_hash":null})", true},
        {R"({"source":"ui","extra":[1],)" + base + "}", true},
        {"{" + base + "}", false},                                        // no source
        {"{" + base + R"(,"source":"ui","tts_hash":5})", false},          // wrong type
        {R"({"id":"x","text":"t","voice":"v","rate":"r","created_at":"c","size_bytes":-1,"source":"ui"})", false},
        {R"({"id":"x","text":"t","voice":"v","rate":"r","created_at":"c","size_bytes":1.5,"source":"ui"})", false},
        {R"({"id":1,"text":"t","voice":"v","rate":"r","created_at":"c","size_bytes":1,"source":"ui"})", false},
        {"[]", false},
        {"{", false},
    };
    // The cases show that source is required, that tts_hash may be null but not a number, that
    // unknown keys and any key order are allowed, that size_bytes must be a non-negative integer,
    // that id must be a string, and that the top level must be one complete object.
    for (const auto& c : cases) EXPECT_EQ(parse_clip(c.json).has_value(), c.reads) << c.json;
}

TEST(ClipMetaFile, SidecarPathRule) {
    struct Case {
        const char* out;
        const char* sidecar;
    } cases[] = {
        {"reply.mp3", "reply.json"}, {"reply", "reply.json"},         {"a.b.mp3", "a.b.json"},
        {"dir.d/clip", "dir.d/clip.json"}, {"/tmp/x/r.MP3", "/tmp/x/r.json"}, {"out.json", "out.json"},
    };
    // The last extension is replaced by .json, whatever its case, or .json is added when there is
    // none. Dots in directory names do not count, and out.json maps to itself.
    for (const auto& c : cases) EXPECT_EQ(clip_meta_path(c.out), fs::path(c.sidecar)) << c.out;
}

TEST(ClipMetaFile, WrittenPrettySortedAndReadTolerantly) {
    test::TestEnv env;
    const ClipMeta meta{"docs", "+0%", "Hello\nworld", std::string(40, 'f'), "en-US-AndrewNeural"};
    // The meta text is sorted by key, and the newline inside the text is escaped as \n.
    EXPECT_EQ(clip_meta_text(meta),
              "{\n  \"label\": \"docs\",\n  \"rate\": \"+0%\",\n  \"text\": \"Hello\\nworld\",\n  \"tts_hash\": \"" +
                  std::string(40, 'f') + "\",\n  \"voice\": \"en-US-AndrewNeural\"\n}");
    write_clip_meta(env.cwd / "r.json", meta);
    EXPECT_EQ(read_clip_meta(env.cwd / "r.json"), meta);
    EXPECT_THROW(write_clip_meta(env.cwd / "missing" / "r.json", meta), Error);  // no directory is made

    test::write_text(env.cwd / "h.json", R"({"id":"x","text":"t","voice":"v","rate":"r","tts_hash":null,"size_bytes":1})");
    // A history-style sidecar also reads as meta. Missing label becomes "", tts_hash null becomes
    // "", and extra keys are ignored.
    EXPECT_EQ(read_clip_meta(env.cwd / "h.json"), (ClipMeta{"", "r", "t", "", "v"}));
    test::write_text(env.cwd / "bad.json", "[1]");
    EXPECT_FALSE(read_clip_meta(env.cwd / "bad.json"));
    EXPECT_FALSE(read_clip_meta(env.cwd / "none.json"));
}

// Points HOME at a fresh directory for the duration of a test.
class HistoryStore : public ::testing::Test {
protected:
    // Supplies the home and cwd directories and state_dir() that the fixture points the process
    // at.
    test::TestEnv env;
    test::ScopedEnv scoped_env;
    // Captured when the fixture is built, before SetUp changes directory, so TearDown can return
    // there.
    fs::path saved_cwd = fs::current_path();
    void SetUp() override {
        scoped_env.set("HOME", env.home);
        fs::current_path(env.cwd);
    }
    void TearDown() override { fs::current_path(saved_cwd); }
    // The store that every function under test is expected to use, found through HOME.
    fs::path dir() const { return env.state_dir() / "history"; }
    void put(const std::string& name, const std::string& text = "x") { test::write_text(dir() / name, text); }
    // Sets access and modification times to the same value. Nanosecond precision lets tests order
    // files that differ by a single nanosecond.
    void set_mtime(const std::string& name, std::int64_t secs, long nanos) {
        const timespec times[2] = {{secs, nanos}, {secs, nanos}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir() / name).c_str(), times, 0), 0);
    }
    static std::string sidecar(const std::string& id, const std::string& created_at, const std::string& source) {
        // Fills the text fields with fixed values and stores no tts_hash.
        return clip_sidecar_text({id, "t", "v", "r", created_at, 1, source, std::nullopt});
    }
};

TEST_F(HistoryStore, SaveWritesAudioAndSidecarUnderItsId) {
    const Clip clip = save_clip("ID3 audio", "Hello.", "en-US-AriaNeural", "+10%", SOURCE_CLI, std::string("h"));
    // The id is the second-resolution stamp followed by the hash of the audio bytes, not of the
    // spoken text.
    EXPECT_TRUE(std::regex_match(clip.id, std::regex(R"(\d{8}-\d{6}-[0-9a-f]{8})"))) << clip.id;
    EXPECT_TRUE(clip.id.ends_with("-" + clip_hash("ID3 audio")));
    EXPECT_TRUE(std::regex_match(clip.created_at,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
        << clip.created_at;
    // 9 is the length of "ID3 audio".
    EXPECT_EQ(clip.size_bytes, 9u);
    EXPECT_EQ(test::read_text(dir() / (clip.id + ".mp3")), "ID3 audio");
    EXPECT_EQ(test::read_text(dir() / (clip.id + ".json")), clip_sidecar_text(clip));
    EXPECT_EQ(list_clips(), std::vector<Clip>{clip});

    ::unsetenv("HOME");
    // With HOME unset, both saving and listing fail with the same message.
    EXPECT_EQ(error_of([] { save_clip("a", "t", "v", "r", SOURCE_UI, std::nullopt); }), "no $HOME");
    EXPECT_EQ(error_of([] { list_clips(); }), "no $HOME");
}

TEST_F(HistoryStore, ListingIsNewestFirstAndSkipsWhatItCannotUse) {
    put("20250115-093012-aaaaaaaa.mp3");
    put("20250115-093012-aaaaaaaa.json", sidecar("20250115-093012-aaaaaaaa", "2025-01-15T09:30:12.5+00:00", "cli"));
    put("20250115-093013-aaaaaaaa.mp3");
    put("20250115-093013-aaaaaaaa.json", sidecar("20250115-093013-aaaaaaaa", "2025-01-15T09:30:13+00:00", "ui"));
    // Its 2099 date would put it first if it were listed, so its absence shows that a sidecar
    // without audio is skipped.
    put("orphan.json", sidecar("orphan", "2099-01-01T00:00:00+00:00", "ui"));  // no MP3
    put("broken.mp3");
    // This sidecar lacks source, so parsing fails and the clip is skipped.
    put("broken.json", R"({"id":"broken","text":"t","voice":"v","rate":"r","created_at":"c","size_bytes":1})");
    put("notes.txt", "{}");
    // Sidecars that are no files of their own: a FIFO would block the listing
    // in open(2), a device or a file under /proc would never end.
    put("fifo.mp3");
    ASSERT_EQ(::mkfifo((dir() / "fifo.json").c_str(), 0600), 0);
    // Each entry is copied into its own std::string, so the name + ".mp3" concatenations work on
    // strings.
    for (const std::string name : {"pagemap", "zero"}) {
        put(name + ".mp3");
        fs::create_symlink(name == "zero" ? "/dev/zero" : "/proc/self/pagemap", dir() / (name + ".json"));
    }
    const auto clips = list_clips();
    // Only the two complete, readable clips remain, newest first; everything else was skipped
    // without an error.
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].id, "20250115-093013-aaaaaaaa");
    EXPECT_EQ(clips[1].id, "20250115-093012-aaaaaaaa");
}

TEST_F(HistoryStore, ClipIdsStayInsideTheStore) {
    put("20250115-093012-abcdef01.mp3");
    EXPECT_EQ(resolve_clip_id("20250115-093012-abcdef01"), dir() / "20250115-093012-abcdef01.mp3");
    EXPECT_EQ(error_of([] { resolve_clip_id("nope"); }), "clip not found: nope");

    test::write_text(env.state_dir() / "x.mp3", "outside");
    EXPECT_EQ(error_of([] { resolve_clip_id("../x"); }), "clip id out of history dir");
    EXPECT_EQ(error_of([&] { resolve_clip_id((env.state_dir() / "x").string()); }), "clip id out of history dir");
    fs::create_symlink(env.state_dir() / "x.mp3", dir() / "link.mp3");
    EXPECT_EQ(error_of([] { resolve_clip_id("link"); }), "clip id out of history dir");
    fs::create_directories(dir() / "sub");
    // The resolved path is returned as joined, without normalising sub/.. away.
    EXPECT_EQ(resolve_clip_id("sub/../20250115-093012-abcdef01"), dir() / "sub/../20250115-093012-abcdef01.mp3");
}

// An id is judged by where its path leads before anything is looked for:
// one that leaves the store is refused the same way whether or not a file
// waits out there; one inside that names nothing is not found.
TEST_F(HistoryStore, IdsThatLeaveAreRefusedBeforeTheyAreLookedFor) {
    // The planted links cover three ways out: an absolute link, a relative link and a directory
    // link. A link that stays inside is included for contrast.
    const std::string id = "20250115-093012-abcdef01";
    put(id + ".mp3");
    put(id + ".json");
    fs::create_directories(dir() / "sub");
    fs::create_symlink(env.state_dir() / "x.mp3", dir() / "link.mp3");    // leads out, dangling at first
    fs::create_symlink(env.state_dir() / "x.json", dir() / "link.json");
    fs::create_symlink("../x.mp3", dir() / "rel.mp3");                    // relative, leads out
    fs::create_symlink(env.state_dir(), dir() / "up");                    // a directory outside
    fs::create_symlink(id + ".mp3", dir() / "alias.mp3");                 // stays inside

    const std::string OUT = "clip id out of history dir";
    const struct {
        std::string id;
        std::string error;  // "" = resolves to the joined path
    } cases[] = {
        {"../x", OUT},
        {"a/../../x", OUT},           // leaves lexically; "a" need not exist
        {"sub/../../x", OUT},
        {"sub/../../history/" + id, OUT},  // steps out on the way, even to come back
        {"/x", OUT},
        {"link", OUT},
        {"rel", OUT},
        {"up/x", OUT},
        {"nope", "clip not found: nope"},
        {"sub/nope", "clip not found: sub/nope"},
        {"sub/../nope", "clip not found: sub/../nope"},
        {"a/../nope", "clip not found: a/../nope"},  // inside, but "a" is not there to walk through
        {id, ""},
        {"sub/../" + id, ""},
        {"alias", ""},
    };
    // Each case runs before and after the outside targets exist, so the verdict cannot depend on
    // whether the target is there.
    for (const bool outside_exists : {false, true}) {
        if (outside_exists) {
            test::write_text(env.state_dir() / "x.mp3", "outside");
            test::write_text(env.state_dir() / "x.json", "{}");
        }
        for (const auto& c : cases) {
            if (c.error.empty()) {
                EXPECT_EQ(resolve_clip_id(c.id), dir() / (c.id + ".mp3")) << c.id;
            } else {
                EXPECT_EQ(error_of([&] { resolve_clip_id(c.id); }), c.error) << c.id << " outside=" << outside_exists;
                if (c.error == OUT) {
                    // Deleting is refused with the same message for every id that leaves the
                    // store.
                    EXPECT_EQ(error_of([&] { delete_clip(c.id); }), OUT) << c.id << " outside=" << outside_exists;
                }
            }
        }
    }
    // Nothing outside the store was read over or removed, and the link itself was not deleted
    // either.
    EXPECT_EQ(test::read_text(env.state_dir() / "x.mp3"), "outside");
    EXPECT_EQ(test::read_text(env.state_dir() / "x.json"), "{}");
    EXPECT_TRUE(fs::exists(dir() / (id + ".mp3")));
    EXPECT_TRUE(fs::is_symlink(dir() / "link.mp3"));
}

TEST_F(HistoryStore, DeleteRemovesBothFilesAndRefusesEscapes) {
    put("a.mp3");
    put("a.json");
    put("b.json");
    delete_clip("a");
    delete_clip("b");  // a sidecar alone goes too
    // An id with neither file is no error.
    delete_clip("never-stored");
    EXPECT_FALSE(fs::exists(dir() / "a.mp3"));
    EXPECT_FALSE(fs::exists(dir() / "a.json"));
    EXPECT_FALSE(fs::exists(dir() / "b.json"));

    test::write_text(env.state_dir() / "env.json", "{}");
    EXPECT_EQ(error_of([] { delete_clip("../env"); }), "clip id out of history dir");
    EXPECT_TRUE(fs::exists(env.state_dir() / "env.json"));
}

TEST_F(HistoryStore, LatestIsNewestModificationTimeSidecarOrNot) {
    // An empty store gives no latest clip.
    EXPECT_FALSE(latest_clip());
    put("old.mp3");
    put("new.mp3");
    put("newest.json");  // sidecars play no part
    set_mtime("old.mp3", 1000, 999);
    set_mtime("new.mp3", 1000, 1000);
    set_mtime("newest.json", 5000, 0);
    // new.mp3 wins over old.mp3 by one nanosecond. newest.json is ignored despite being far newer.
    EXPECT_EQ(latest_clip(), dir() / "new.mp3");
    set_mtime("old.mp3", 1001, 0);
    EXPECT_EQ(latest_clip(), dir() / "old.mp3");
}

TEST_F(HistoryStore, PlayTargetsResolveInOrder) {
    // Whitespace-only input counts as empty once trimmed.
    EXPECT_EQ(error_of([] { resolve_play_target(" \t "); }), "empty target — pass a path, history id, or 'last'");
    EXPECT_EQ(error_of([] { resolve_play_target("last"); }), "no clips in ~/.plim/tts/history/ yet");

    const std::string id = "20250115-093012-abcdef01";
    put(id + ".mp3");
    put("20250116-101500-12345678.mp3");
    set_mtime(id + ".mp3", 2000, 0);
    set_mtime("20250116-101500-12345678.mp3", 1000, 0);
    // A file in the working directory named exactly like the id, used to check which one wins.
    test::write_text(env.cwd / id, "a local file named like the id");

    struct Case {
        std::string target;
        fs::path expected;
    } cases[] = {
        {"last", dir() / (id + ".mp3")},
        {id, fs::path(id)},                      // an existing file wins over the id
        {"  " + id + "\n", fs::path(id)},        // trimmed
        {"abcdef01", dir() / (id + ".mp3")},     // the hash alone
        {"20250116-1015", dir() / "20250116-101500-12345678.mp3"},  // a stamp cut after the minutes
        {(env.cwd / id).string(), env.cwd / id},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_play_target(c.target), c.expected) << c.target;

    fs::remove(env.cwd / id);
    // Once the local file is gone, the same text resolves to the history clip.
    EXPECT_EQ(resolve_play_target(id), dir() / (id + ".mp3"));
    // The error message shows the target after trimming.
    EXPECT_EQ(error_of([] { resolve_play_target(" zzz "); }), "not a file, history id, or 'last': zzz");
}

}  // namespace
}  // namespace plim
