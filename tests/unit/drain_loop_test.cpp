// The drainer's main loop through a fake clock: a simulated page polls every
// 700 ms and plays whatever clip is current at real speed (or never starts
// it), so the ten-minute audience waits of a retried clip run in milliseconds.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>

#include <fmt/core.h>

#include "base/files.hpp"
#include "events/event_log.hpp"
#include "player/drain_loop.hpp"
#include "player/drain_stop.hpp"
#include "player/hold.hpp"
#include "player/resume_point.hpp"
#include "queue/growing_clip.hpp"
#include "queue/queue.hpp"
#include "queue/staged_copies.hpp"
#include "support/fake_clock.hpp"
#include "support/test_env.hpp"

namespace plim {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

constexpr milliseconds PAGE_POLL{700};

class DrainLoop : public ::testing::Test {
protected:
    test::TestEnv env;
    test::ScopedEnv scoped_env;
    fs::path queue = env.state_dir() / "queue";
    fs::path clips = env.state_dir() / "clips";

    PlayerState state;
    test::FakeClock clock;
    bool lock = true;
    std::size_t offers = 0;
    Supervision sup{clock, [this] { return lock; }, [this] { ++offers; }};
    DrainSettings settings{queue, "kite", 41234, {}};

    // The simulated page: polls while `polling`, and plays the current clip
    // from the first tick after it was loaded, for `clip_ms`, unless `plays`
    // is false. `on_tick` lets a test change the world at a given time.
    bool polling = true;
    bool plays = true;
    std::uint64_t clip_ms = 3000;
    std::uint64_t seen_id = 0;
    milliseconds loaded_at{0};
    std::function<void(milliseconds)> on_tick;

    void SetUp() override {
        scoped_env.set("HOME", env.home);
        clock.on_advance = [this](milliseconds t) { page(t); };
    }

    void page(milliseconds t) {
        if (on_tick) on_tick(t);
        if (!polling) return;
        const milliseconds tick = t / PAGE_POLL * PAGE_POLL;
        state.last_poll_ms = test::FakeClock::WALL_START_MS + static_cast<std::uint64_t>(tick.count());
        const std::uint64_t id = state.current_id();
        if (id != seen_id) {
            seen_id = id;
            loaded_at = t;
            if (id != 0) state.mark_audio_served(id);  // the page downloads each new clip
        }
        if (id == 0 || !plays || state.done.load()) return;
        state.dur_ms = clip_ms;
        const auto pos = static_cast<std::uint64_t>((t - loaded_at).count());
        state.raise_reached(std::min(pos, clip_ms));
        state.last_ms = std::min(pos, clip_ms);
        if (pos >= clip_ms) state.done = true;
    }

    // A staged clip and its entry, queued under `stamp`; returns the entry path.
    fs::path enqueue(const std::string& stamp, const std::string& name, std::optional<std::uint64_t> attempts = {},
                     Priority priority = Priority::normal, std::optional<std::uint64_t> expires_ms = {}) {
        QueueEntry e;
        e.priority = priority;
        e.expires_ms = expires_ms;
        e.mp3 = (clips / (stamp + ".mp3")).string();
        e.name = name;
        e.snapshot = true;
        e.words = {"hello", "there"};
        e.attempts = attempts;
        test::write_text(e.mp3, "ID3 audio of " + name);
        const fs::path entry = queue / (stamp + ".json");
        test::write_text(entry, queue_entry_text(e));
        return entry;
    }

    DrainEnd drain(std::string* err = nullptr) {
        ::testing::internal::CaptureStderr();
        const DrainEnd end = drain_queue(state, sup, settings);
        const std::string text = ::testing::internal::GetCapturedStderr();
        if (err) *err = text;
        return end;
    }

    static std::vector<Json> events(std::string_view k = {}) {
        std::vector<Json> out;
        for (const auto& line : read_event_lines())
            if (auto rec = parse_event_line(line); rec && (k.empty() || (*rec)["kind"] == k)) out.push_back(*rec);
        return out;
    }
    static std::vector<std::string> kinds() {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e["kind"]);
        return out;
    }
};

TEST_F(DrainLoop, PlaysEntriesOldestFirstSkippingBrokenOnesThenIdlesOut) {
    // Broken entries sort first and are deleted without a word.
    test::write_text(queue / "00000000000000000001-0000001.json", "not json");
    test::write_text(queue / "00000000000000000002-0000001.json", R"({"mp3":5})");
    test::write_text(clips / "gone.mp3.keep", "unrelated");
    test::write_text(queue / "00000000000000000003-0000001.json",
                     fmt::format(R"({{"mp3":"{}","snapshot":true}})", (clips / "gone.mp3").string()));
    enqueue("00000000000000000020-0000002", "b.mp3");
    enqueue("00000000000000000010-0000009", "a.mp3");
    test::write_text(queue / ".00000000000000000030-0000001.tmp", "{}");  // being written: not an entry

    page(0ms);  // the page is already there: no audience wait
    std::string err;
    EXPECT_EQ(drain(&err), DrainEnd::idle);

    EXPECT_EQ(kinds(), (std::vector<std::string>{"clip_start", "clip_end", "clip_start", "clip_end"}));
    const auto starts = events(kind::CLIP_START);
    EXPECT_EQ(starts[0], (Json{{"ts_ms", starts[0]["ts_ms"]}, {"pid", starts[0]["pid"]}, {"kind", "clip_start"},
                               {"clip", "a.mp3"}, {"port", 41234}, {"surface", "kite"}, {"id", 1}}));
    EXPECT_EQ(starts[1]["clip"], "b.mp3");
    EXPECT_EQ(starts[1]["id"], 2);
    for (const auto& end : events(kind::CLIP_END)) {
        EXPECT_EQ(end["verdict"], "ok");
        EXPECT_EQ(end["dur_s"], 3.0);
        EXPECT_EQ(end["ended"], true);
    }
    const std::string line = "PLAYBACK verdict=ok reported_duration=3.0s reached=3.0s ended=true err_code=0\n";
    EXPECT_EQ(err, line + line);  // and no hint: both played fully

    // The last clip the page played is still what the server would show.
    const CurrentClip current = state.current();
    EXPECT_EQ(current.name, "b.mp3");
    EXPECT_EQ(*current.audio, "ID3 audio of b.mp3");
    EXPECT_EQ(current.words, R"(["hello","there"])");
    EXPECT_EQ(state.served.load(), 2u);
    EXPECT_EQ(state.queued.load(), 0u);

    // Every entry and staged copy is gone; the unrelated file stays.
    EXPECT_TRUE(list_queue(queue).empty());
    EXPECT_TRUE(fs::exists(queue / ".00000000000000000030-0000001.tmp"));
    EXPECT_FALSE(fs::exists(clips / "00000000000000000010-0000009.mp3"));
    EXPECT_FALSE(fs::exists(clips / "00000000000000000020-0000002.mp3"));
    EXPECT_TRUE(fs::exists(clips / "gone.mp3.keep"));

    // Idle for IDLE_CLOSE after the queue ran dry, checking every IDLE_STEP.
    EXPECT_EQ(clock.sleeps.back(), IDLE_STEP);
    EXPECT_GE(clock.elapsed(), IDLE_CLOSE);
    EXPECT_LT(clock.elapsed(), IDLE_CLOSE + 30s);
}

// Entries are input: audio that is no regular file, not on an ordinary file
// system, or too large to be a clip, is given up at once with its event
// instead of blocking (a FIFO) or flooding (a device, /proc) this drainer and
// the next; an entry that is itself no regular file is dropped unread; a
// "snapshot" outside the staging directory is played but never deleted.
TEST_F(DrainLoop, AudioThatIsNoClipIsGivenUpAndOnlyStagedCopiesAreDeleted) {
    const fs::path fifo = env.cwd / "fifo.mp3";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path huge = env.cwd / "huge.mp3";
    test::write_text(huge, "ID3");
    fs::resize_file(huge, MAX_CLIP_BYTES + 1);  // sparse: no disk used
    const fs::path mine = env.cwd / "mine.mp3";
    test::write_text(mine, "ID3 the user's own file");
    fs::create_directories(clips);
    const fs::path via_parent = clips / ".." / "theirs.mp3";
    test::write_text(env.state_dir() / "theirs.mp3", "ID3 not a staged copy");

    const auto entry = [&](const std::string& stamp, const std::string& name, const fs::path& mp3, bool snapshot) {
        test::write_text(queue / (stamp + ".json"),
                         dump_compact(Json{{"mp3", mp3.string()}, {"name", name}, {"snapshot", snapshot}}));
    };
    entry("00000000000000000001-0000001", "fifo.mp3", fifo, true);
    entry("00000000000000000002-0000001", "zero.mp3", "/dev/zero", false);
    // Size 0 by stat, hundreds of gigabytes by read; named directly and through a link.
    entry("00000000000000000002-0000002", "pagemap.mp3", "/proc/self/pagemap", false);
    fs::create_symlink("/proc/self/pagemap", env.cwd / "pagemap.mp3");
    entry("00000000000000000002-0000003", "linked.mp3", env.cwd / "pagemap.mp3", false);
    fs::create_directories(queue);
    fs::create_symlink("/proc/self/pagemap", queue / "00000000000000000002-0000004.json");
    fs::create_symlink("/dev/zero", queue / "00000000000000000002-0000005.json");
    entry("00000000000000000003-0000001", "huge.mp3", huge, false);
    entry("00000000000000000004-0000001", "dir.mp3", env.cwd, false);
    entry("00000000000000000005-0000001", "mine.mp3", mine, true);
    entry("00000000000000000006-0000001", "theirs.mp3", via_parent, true);
    enqueue("00000000000000000007-0000001", "last.mp3");

    page(0ms);
    EXPECT_EQ(drain(), DrainEnd::idle);

    std::vector<std::pair<std::string, std::string>> seen;  // kind, clip
    for (const auto& e : events()) seen.emplace_back(e["kind"], e["clip"]);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {"clip_gave_up", "fifo.mp3"},
                        {"clip_gave_up", "zero.mp3"},
                        {"clip_gave_up", "pagemap.mp3"},
                        {"clip_gave_up", "linked.mp3"},
                        {"clip_gave_up", "huge.mp3"},
                        {"clip_gave_up", "dir.mp3"},
                        {"clip_start", "mine.mp3"},
                        {"clip_end", "mine.mp3"},
                        {"clip_start", "theirs.mp3"},
                        {"clip_end", "theirs.mp3"},
                        {"clip_start", "last.mp3"},
                        {"clip_end", "last.mp3"},
                    }));
    EXPECT_EQ(events(kind::CLIP_GAVE_UP).at(0)["attempts"], 0);
    EXPECT_TRUE(list_queue(queue).empty());
    // Files that were never staged copies stay; the real staged copy goes.
    EXPECT_TRUE(fs::exists(fifo));
    EXPECT_EQ(test::read_text(mine), "ID3 the user's own file");
    EXPECT_EQ(test::read_text(env.state_dir() / "theirs.mp3"), "ID3 not a staged copy");
    EXPECT_FALSE(fs::exists(clips / "00000000000000000007-0000001.mp3"));
}

// SIGTERM or SIGINT: the loop ends at its next lock check, without
// "drain_superseded", and the clip being waited for stays queued.
TEST_F(DrainLoop, AStopRequestEndsTheLoopAndKeepsTheEntry) {
    const fs::path queued = enqueue("00000000000000000001-0000001", "a.mp3");
    polling = false;  // nobody listens: the loop waits for an audience
    on_tick = [this](milliseconds t) {
        if (t >= 5s && lock) {
            request_drain_stop();
            lock = false;  // what the drainer's lock check reports once a stop is asked for
        }
    };
    EXPECT_EQ(drain(), DrainEnd::stopped);
    clear_drain_stop();
    EXPECT_LT(clock.elapsed(), 7s);
    EXPECT_EQ(kinds(), std::vector<std::string>{"audience_wait"});
    EXPECT_TRUE(fs::exists(queued));
    EXPECT_TRUE(fs::exists(clips / "00000000000000000001-0000001.mp3"));
}

TEST_F(DrainLoop, ClipThatNeverStartsIsRetriedUnderNewIdsThenGivenUp) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> attempts;  // as queued
        std::size_t plays;                      // clip_start records
    };
    const Case cases[] = {
        {"fresh clip: three retries", std::nullopt, 4},
        {"already retried twice", 2, 2},
        {"written with attempts 5", 5, 1},
    };
    for (const auto& c : cases) {
        fs::remove(env.state_dir() / EVENTS_FILE);
        polling = false;  // nobody there: each try waits 600 s, then 28 s
        const fs::path entry = enqueue("00000000000000000010-0000001", "r.mp3", c.attempts);
        std::vector<Json> entries_seen;  // the entry as each retry left it
        on_tick = [&](milliseconds) {
            if (const auto text = try_read_file(entry); text && entries_seen.size() < 8) {
                auto j = parse_json(*text);
                if (entries_seen.empty() || entries_seen.back() != *j) entries_seen.push_back(*j);
            }
        };
        std::string err;
        EXPECT_EQ(drain(&err), DrainEnd::idle) << c.what;
        on_tick = nullptr;

        const auto starts = events(kind::CLIP_START);
        ASSERT_EQ(starts.size(), c.plays) << c.what;
        const std::uint64_t first_attempts = c.attempts.value_or(0);
        for (std::size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(starts[i]["id"], i + 1) << c.what;
        const auto retries = events(kind::CLIP_RETRY);
        ASSERT_EQ(retries.size(), c.plays - 1) << c.what;
        for (std::size_t i = 0; i < retries.size(); ++i) {
            EXPECT_EQ(retries[i]["clip"], "r.mp3");
            EXPECT_EQ(retries[i]["attempt"], first_attempts + i + 1) << c.what;
        }
        const auto gave_up = events(kind::CLIP_GAVE_UP);
        ASSERT_EQ(gave_up.size(), 1u) << c.what;
        EXPECT_EQ(gave_up[0]["clip"], "r.mp3");
        EXPECT_EQ(gave_up[0]["attempts"], std::max<std::uint64_t>(first_attempts, MAX_RETRIES)) << c.what;
        for (const auto& end : events(kind::CLIP_END)) EXPECT_EQ(end["verdict"], "no-playback") << c.what;
        EXPECT_EQ(events(kind::AUDIENCE_TIMEOUT).size(), c.plays) << c.what;

        // Each retry rewrote the entry with one more attempt and nothing else changed.
        ASSERT_EQ(entries_seen.size(), c.plays) << c.what;
        for (std::size_t i = 1; i < entries_seen.size(); ++i) {
            Json expected = entries_seen[0];
            expected["attempts"] = first_attempts + i;
            EXPECT_EQ(entries_seen[i], expected) << c.what;
        }
        EXPECT_FALSE(fs::exists(entry)) << c.what;
        EXPECT_FALSE(fs::exists(clips / "00000000000000000010-0000001.mp3")) << c.what;
        EXPECT_TRUE(fs::is_empty(queue)) << c.what;  // no temporary left behind either
    }
}

TEST_F(DrainLoop, PartialAndMissingAudioAreFinishedWithoutRetry) {
    plays = true;
    clip_ms = 60000;
    enqueue("00000000000000000010-0000001", "long.mp3");
    // The page freezes at 41.3 s while still polling: stalled, then "partial".
    on_tick = [&](milliseconds) {
        if (state.reached_ms.load() >= 41300) plays = false;
    };
    // An entry naming audio that is not there, and not staged: deleted, audio untouched.
    test::write_text(queue / "00000000000000000020-0000001.json",
                     fmt::format(R"({{"mp3":"{}","snapshot":false}})", (env.cwd / "missing.mp3").string()));
    std::string err;
    EXPECT_EQ(drain(&err), DrainEnd::idle);
    const auto ends = events(kind::CLIP_END);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["verdict"], "partial");
    EXPECT_TRUE(events(kind::CLIP_RETRY).empty());
    EXPECT_TRUE(events(kind::CLIP_GAVE_UP).empty());
    EXPECT_NE(err.find("# clip stalled at 41."), std::string::npos) << err;
    EXPECT_NE(err.find("# hint: clip did NOT fully play (verdict=partial)."), std::string::npos) << err;
    EXPECT_TRUE(list_queue(queue).empty());
    EXPECT_TRUE(fs::is_empty(clips));
}

// A drainer that dies or gives way mid-clip leaves where the listener was;
// the drainer that takes the queue up resumes that entry there (paused if it
// was), and forgets the point once the clip is decided. A point saved for
// another entry is never applied.
TEST_F(DrainLoop, ADrainerTakingOverResumesTheClipWhereTheListenerWas) {
    settings.resume_file = env.state_dir() / RESUME_FILE;
    clip_ms = 20000;
    const fs::path entry = enqueue("00000000000000000010-0000001", "long.mp3");
    page(0ms);

    // The first drainer: the listener pauses at about 8 s, and at 12 s the lock goes.
    milliseconds start = clock.elapsed();
    on_tick = [&](milliseconds t) {
        if (t - start >= 8s) state.paused = true;
        if (t - start >= 12s) lock = false;
    };
    EXPECT_EQ(drain(), DrainEnd::superseded);
    ASSERT_TRUE(fs::exists(entry));
    const auto left = read_resume_point(settings.resume_file, entry.filename().string());
    ASSERT_TRUE(left);
    EXPECT_GE(left->at_ms, 8000u);
    EXPECT_LE(left->at_ms, 12000u);
    EXPECT_TRUE(left->paused);
    EXPECT_FALSE(read_resume_point(settings.resume_file, "00000000000000000011-0000001.json"));

    // The next drainer loads the clip at that point, paused.
    lock = true;
    load_clip(state, CurrentClip{});  // a new drainer's player: nothing loaded
    std::optional<std::pair<std::uint64_t, bool>> loaded;
    on_tick = [&](milliseconds) {
        if (!loaded && state.current_id() != 0)
            loaded.emplace(state.last_ms.load(), state.paused.load());
    };
    EXPECT_EQ(drain(), DrainEnd::idle);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->first, left->at_ms);
    EXPECT_TRUE(loaded->second);
    const auto starts = events(kind::CLIP_START);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_FALSE(starts[0].contains("resume_ms"));
    EXPECT_EQ(starts[1]["resume_ms"], left->at_ms);
    EXPECT_FALSE(fs::exists(settings.resume_file));

    // A point left for some other entry: this clip starts from the beginning.
    save_resume_point(settings.resume_file, {"00000000000000000001-0000001.json", 5000, true});
    enqueue("00000000000000000020-0000001", "next.mp3");
    loaded.reset();
    load_clip(state, CurrentClip{});
    on_tick = [&](milliseconds) {
        if (!loaded && state.current_id() != 0)
            loaded.emplace(state.last_ms.load(), state.paused.load());
    };
    EXPECT_EQ(drain(), DrainEnd::idle);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->first, 0u);
    EXPECT_FALSE(loaded->second);
    on_tick = nullptr;
}

TEST_F(DrainLoop, LosingTheLockLeavesTheQueueToTheNewHolder) {
    struct Case {
        const char* what;
        bool page_polls;
        milliseconds lose_at;
        std::optional<std::string> during;  // drain_superseded's member
    };
    const Case cases[] = {
        {"waiting for an audience", false, 30s, "audience_wait"},
        {"mid-clip, before it started", true, 10s, std::nullopt},
        {"idle", true, 20s, std::nullopt},
    };
    for (const auto& c : cases) {
        fs::remove(env.state_dir() / EVENTS_FILE);
        fs::remove_all(queue);
        lock = true;
        polling = c.page_polls;
        plays = false;
        const milliseconds start = clock.elapsed();
        on_tick = [&](milliseconds t) {
            if (t - start >= c.lose_at) lock = false;
        };
        std::optional<fs::path> entry;
        std::string before;
        if (std::string(c.what) != "idle") {
            entry = enqueue("00000000000000000010-0000001", "r.mp3");
            before = test::read_text(*entry);
        }
        EXPECT_EQ(drain(), DrainEnd::superseded) << c.what;
        on_tick = nullptr;
        EXPECT_LT(clock.elapsed() - start, c.lose_at + 2s) << c.what;

        const auto sup_events = events(kind::DRAIN_SUPERSEDED);
        ASSERT_EQ(sup_events.size(), 1u) << c.what;
        EXPECT_EQ(sup_events[0].contains("during"), c.during.has_value()) << c.what;
        if (c.during) {
            EXPECT_EQ(sup_events[0]["during"], *c.during) << c.what;
        }
        // Nothing judged, nothing removed or rewritten.
        EXPECT_TRUE(events(kind::CLIP_END).empty()) << c.what;
        if (entry) {
            EXPECT_EQ(test::read_text(*entry), before) << c.what;
            EXPECT_TRUE(fs::exists(clips / "00000000000000000010-0000001.mp3")) << c.what;
        }
    }
}

TEST(DrainGather, MissingMembersComeFromTheAudioAndItsSidecar) {
    test::TestEnv env;
    const fs::path mp3 = env.cwd / "reply.mp3";
    test::write_text(env.cwd / "reply.json",
                     R"({"label":"thread-a","rate":"+10%","text":"Hi  there","tts_hash":"0123456789abcdef","voice":"v"})");
    const std::string path = mp3.string();
    struct Case {
        std::string entry;
        std::optional<GatheredClip> expected;  // entry member left out of the comparison
    };
    const Case cases[] = {
        {"[1]", std::nullopt},
        {R"({"mp3":null})", std::nullopt},
        {R"({"name":"x"})", std::nullopt},
        {fmt::format(R"({{"mp3":"{}"}})", path),
         GatheredClip{{}, path, false, "reply.mp3", "thread-a", "v · +10% · 0123456789ab", R"(["Hi","there"])", 0, path}},
        {fmt::format(R"({{"attempts":2,"label":"","meta":"m","mp3":"{}","name":"n","snapshot":true,"words":"odd"}})", path),
         GatheredClip{{}, path, true, "n", "", "m", R"("odd")", 2, std::nullopt}},
        {fmt::format(R"({{"attempts":-1,"mp3":"{}","name":7,"snapshot":"yes","words":[]}})", path),
         GatheredClip{{}, path, false, "reply.mp3", "thread-a", "v · +10% · 0123456789ab", "[]", 0, path}},
        {R"({"mp3":"/","attempts":1.5,"snapshot":true,"src":"/w/r.mp3"})",
         GatheredClip{{}, "/", true, "clip", "", "", "[]", 0, "/w/r.mp3"}},
    };
    for (const auto& c : cases) {
        auto got = gather_clip(c.entry);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.entry;
        if (!got) continue;
        EXPECT_EQ(got->entry, *parse_json(c.entry)) << c.entry;
        got->entry = Json();
        const GatheredClip& e = *c.expected;
        EXPECT_EQ(std::tie(got->mp3, got->snapshot, got->name, got->label, got->meta, got->words, got->attempts, got->src),
                  std::tie(e.mp3, e.snapshot, e.name, e.label, e.meta, e.words, e.attempts, e.src))
            << c.entry;
    }
}

// The clip names of the records of one kind, in log order.
std::vector<std::string> clips_of(const std::vector<Json>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r["clip"]);
    return out;
}

// Urgent clips go before the waiting ones and low ones after, oldest first
// within a priority; one that comes while another plays waits for its end.
TEST_F(DrainLoop, UrgentOvertakesWaitingClipsButNeverThePlayingOne) {
    enqueue("00000000000000000010-0000001", "low.mp3", {}, Priority::low);
    enqueue("00000000000000000020-0000001", "a.mp3");
    enqueue("00000000000000000030-0000001", "b.mp3");
    enqueue("00000000000000000040-0000001", "u1.mp3", {}, Priority::urgent);
    bool queued_late = false;
    on_tick = [&](milliseconds t) {
        // While u1 plays, another urgent clip and a normal one arrive.
        if (!queued_late && t >= 1s) {
            queued_late = true;
            enqueue("00000000000000000050-0000001", "late.mp3");
            enqueue("00000000000000000060-0000001", "u2.mp3", {}, Priority::urgent);
        }
    };
    page(0ms);
    EXPECT_EQ(drain(), DrainEnd::idle);
    EXPECT_EQ(clips_of(events(kind::CLIP_START)),
              (std::vector<std::string>{"u1.mp3", "u2.mp3", "a.mp3", "b.mp3", "late.mp3", "low.mp3"}));
    for (const auto& end : events(kind::CLIP_END)) EXPECT_EQ(end["verdict"], "ok");  // u1 played to its end
}

// While the listener holds the player only urgent clips start; the others
// keep their places, still expire, and play once the hold ends by itself. The
// hold is a file: a drainer started during it holds too.
TEST_F(DrainLoop, AHoldStartsOnlyUrgentClipsUntilItEnds) {
    write_hold(env.state_dir(), {test::FakeClock::WALL_START_MS, test::FakeClock::WALL_START_MS + 60000});
    enqueue("00000000000000000010-0000001", "a.mp3");
    const fs::path stale =
        enqueue("00000000000000000020-0000001", "stale.mp3", {}, Priority::normal, test::FakeClock::WALL_START_MS + 30000);
    std::map<std::string, milliseconds> started_at;
    std::optional<milliseconds> stale_gone_at;
    std::vector<std::uint64_t> queued_while_held;
    bool urgent_queued = false;
    on_tick = [&](milliseconds t) {
        if (!urgent_queued && t >= 5s) {
            urgent_queued = true;
            enqueue("00000000000000000030-0000001", "u.mp3", {}, Priority::urgent);
        }
        if (const auto name = state.current().name; !name.empty() && !started_at.count(name)) started_at[name] = t;
        if (!stale_gone_at && !fs::exists(stale)) stale_gone_at = t;
        if (t >= 20s && t < 25s) {
            queued_while_held.push_back(state.queued.load());
            EXPECT_EQ(state.hold_until_ms.load(), test::FakeClock::WALL_START_MS + 60000);  // the page says so
        }
    };
    page(0ms);
    EXPECT_EQ(drain(), DrainEnd::idle);

    EXPECT_EQ(kinds(), (std::vector<std::string>{"clip_start", "clip_end", "clip_expired", "clip_start", "clip_end"}));
    EXPECT_EQ(clips_of(events(kind::CLIP_START)), (std::vector<std::string>{"u.mp3", "a.mp3"}));
    EXPECT_LT(started_at.at("u.mp3"), 9s);   // urgent: at once (after the listener check), hold or not
    EXPECT_GE(started_at.at("a.mp3"), 60s);  // not before the hold ended
    EXPECT_LT(started_at.at("a.mp3"), 64s);
    const auto expired = events(kind::CLIP_EXPIRED).at(0);
    EXPECT_EQ(expired["clip"], "stale.mp3");
    EXPECT_EQ(expired["expires_ms"], test::FakeClock::WALL_START_MS + 30000);
    EXPECT_EQ(expired["entry"], "00000000000000000020-0000001");
    ASSERT_TRUE(stale_gone_at);
    EXPECT_GE(*stale_gone_at, 30s);
    EXPECT_LT(*stale_gone_at, 32s);
    // The page is told how many wait: all of them, none is about to play.
    EXPECT_FALSE(queued_while_held.empty());
    for (const auto n : queued_while_held) EXPECT_EQ(n, 2u);
    EXPECT_EQ(state.hold_until_ms.load(), 0u);  // over: the page no longer says so
}

// A clip that has started plays on past its expiry; one still waiting behind
// it is taken out when its time comes, with its record, and never starts.
TEST_F(DrainLoop, ExpiryTakesOutWaitingClipsButNotThePlayingOne) {
    clip_ms = 10000;
    enqueue("00000000000000000010-0000001", "long.mp3", {}, Priority::normal, test::FakeClock::WALL_START_MS + 2000);
    const fs::path next =
        enqueue("00000000000000000020-0000001", "next.mp3", {}, Priority::normal, test::FakeClock::WALL_START_MS + 5000);
    enqueue("00000000000000000030-0000001", "later.mp3", {}, Priority::normal, test::FakeClock::WALL_START_MS + 600000);
    std::optional<milliseconds> next_gone_at;
    on_tick = [&](milliseconds t) {
        if (!next_gone_at && !fs::exists(next)) next_gone_at = t;
    };
    page(0ms);
    EXPECT_EQ(drain(), DrainEnd::idle);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"clip_start", "clip_expired", "clip_end", "clip_start", "clip_end"}));
    EXPECT_EQ(clips_of(events(kind::CLIP_START)), (std::vector<std::string>{"long.mp3", "later.mp3"}));
    EXPECT_EQ(events(kind::CLIP_END).at(0)["verdict"], "ok");
    EXPECT_EQ(events(kind::CLIP_EXPIRED).at(0)["clip"], "next.mp3");
    ASSERT_TRUE(next_gone_at);
    EXPECT_GE(*next_gone_at, 5s);  // taken out while long.mp3 played, within a tending step
    EXPECT_LT(*next_gone_at, 7s);
    EXPECT_FALSE(fs::exists(clips / "00000000000000000020-0000001.mp3"));  // its staged copy went with it
}

// A skip ends the playing clip at once with the verdict "skipped" (never
// retried), and the next clip starts as usual.
TEST_F(DrainLoop, ASkipEndsTheClipAtOnceAndTheNextStarts) {
    clip_ms = 20000;
    enqueue("00000000000000000010-0000001", "long.mp3");
    enqueue("00000000000000000020-0000001", "next.mp3");
    std::optional<milliseconds> skipped_at, next_at;
    on_tick = [&](milliseconds t) {
        if (!skipped_at && t >= 4s && state.current().name == "long.mp3") {
            EXPECT_FALSE(state.request_skip(state.current_id() + 1));  // only the clip playing
            EXPECT_TRUE(state.request_skip(state.current_id()));
            skipped_at = t;
        }
        if (!next_at && state.current().name == "next.mp3") next_at = t;
    };
    page(0ms);
    std::string err;
    EXPECT_EQ(drain(&err), DrainEnd::idle);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"clip_start", "clip_end", "clip_start", "clip_end"}));
    const auto ends = events(kind::CLIP_END);
    EXPECT_EQ(ends[0]["verdict"], "skipped");
    EXPECT_EQ(ends[1]["verdict"], "ok");
    ASSERT_TRUE(skipped_at && next_at);
    // The next clip follows the skip within a step and the listener check,
    // not after the end gap or the rest of the skipped clip.
    EXPECT_LT(*next_at - *skipped_at, 3s);
    EXPECT_EQ(err.find("# hint"), std::string::npos) << err;  // a skip is meant: no hint
    EXPECT_FALSE(state.request_skip(state.current_id()));        // judged: too late to skip
}

TEST(StagedCopies, OldCopiesGoUnlessAnEntryStillNamesThem) {
    test::TestEnv env;
    const fs::path clips = env.root / "clips";
    const fs::path queue = env.root / "queue";
    const auto now = fs::file_time_type::clock::now();
    struct Case {
        const char* file;
        std::chrono::seconds age;  // negative = in the future
        bool queued;
        bool kept;
    };
    const Case cases[] = {
        {"two-hours.mp3", 2h, false, false},
        {"fifty-nine-minutes.mp3", 59min, false, true},
        {"queued-two-hours.mp3", 2h, true, true},
        {"future.mp3", -2h, false, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path p = clips / c.file;
        test::write_text(p, "x");
        fs::last_write_time(p, now - c.age);
        if (c.queued)
            test::write_text(queue / fmt::format("0000000000000000000{}-0000001.json", n++),
                             fmt::format(R"({{"mp3":"{}","snapshot":true}})", p.string()));
    }
    remove_stale_staged_copies(clips, queue, now);
    for (const auto& c : cases) EXPECT_EQ(fs::exists(clips / c.file), c.kept) << c.file;

    // A missing directory is no error.
    remove_stale_staged_copies(env.root / "nothing", queue, now);
}

}  // namespace
}  // namespace plim

namespace plim {
namespace {

// A clip queued while it is still synthesized plays as far as it has come,
// takes each new part as it arrives, and is judged once whole; one whose
// synthesis fails for good ends at once, not "ok", and is not played again.
TEST_F(DrainLoop, AGrowingClipGrowsWhilePlayingAndAFailedOneIsNotOk) {
    const auto queue_growing = [&](const std::string& stamp, const std::string& name) {
        QueueEntry e;
        e.mp3 = (clips / (stamp + ".mp3")).string();
        e.name = name;
        e.snapshot = true;
        e.words = {"one"};
        e.growing = true;
        test::write_text(e.mp3, "part1");
        write_growth(e.mp3, {GrowthState::growing, 5, {"one"}, "", static_cast<std::uint64_t>(::getpid())});
        test::write_text(queue / (stamp + ".json"), queue_entry_text(e));
        return e.mp3;
    };
    const std::string grows = queue_growing("00000000000000000010-0000001", "grows.mp3");
    const std::string fails = queue_growing("00000000000000000020-0000001", "fails.mp3");

    std::vector<std::pair<std::string, bool>> seen;  // the player's audio and growing flag, as the page meets them
    on_tick = [&](milliseconds t) {
        const CurrentClip c = state.current();
        if (c.id != 0 && (seen.empty() || seen.back().first != *c.audio)) seen.emplace_back(*c.audio, c.growing);
        if (c.id == 0 || state.decided_id.load() == c.id) return;
        if (c.name == "grows.mp3" && t - loaded_at >= 1000ms && read_growth(grows).bytes == 5) {
            test::write_text(grows, "part1part2");
            write_growth(grows, {GrowthState::growing, 10, {"one", "two"}, "", static_cast<std::uint64_t>(::getpid())});
        } else if (c.name == "grows.mp3" && t - loaded_at >= 2000ms && read_growth(grows).state == GrowthState::growing) {
            test::write_text(grows, "part1part2part3");
            write_growth(grows, {GrowthState::complete, 15, {"one", "two", "three"}, "voice", 0});
        } else if (c.name == "fails.mp3" && t - loaded_at >= 1500ms) {
            write_growth(fails, {GrowthState::failed, 5, {"one"}, "", 0});
        }
    };
    page(0ms);
    EXPECT_EQ(drain(), DrainEnd::idle);

    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[0], std::make_pair(std::string("part1"), true));
    EXPECT_EQ(seen[1], std::make_pair(std::string("part1part2"), true));
    EXPECT_EQ(seen[2], std::make_pair(std::string("part1part2part3"), false));
    EXPECT_EQ(kinds(), (std::vector<std::string>{"clip_start", "clip_end", "clip_start", "clip_end"}));
    const auto ends = events(kind::CLIP_END);
    EXPECT_EQ(ends[0]["clip"], "grows.mp3");
    EXPECT_EQ(ends[0]["verdict"], "ok");
    EXPECT_EQ(ends[1]["clip"], "fails.mp3");
    EXPECT_EQ(ends[1]["verdict"], "partial");
    EXPECT_TRUE(fs::is_empty(queue));
    EXPECT_TRUE(fs::is_empty(clips));
}

}  // namespace
}  // namespace plim
