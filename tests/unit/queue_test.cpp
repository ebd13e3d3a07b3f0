// Queue entries, their names and labels, and the drainer lock's reading rules.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/files.hpp"
#include "player/drainer_lock.hpp"
#include "queue/entry_claim.hpp"
#include "queue/growing_clip.hpp"
#include "queue/queue.hpp"
#include "queue/staged_copies.hpp"
#include "support/background_process.hpp"
#include "support/test_env.hpp"
#include "base/version.hpp"

namespace plim {
namespace {

namespace fs = std::filesystem;

// The time is zero-padded to 20 digits and the pid to 7, so plain string order matches numeric
// order. Thus 999 ms sorts before 1000 ms whatever the pids, and within one millisecond pid 41
// sorts before 1234.
TEST(Queue, StampsSortByTimeThenPid) {
    EXPECT_EQ(enqueue_stamp(1733904121337, 41234), "00000001733904121337-0041234");
    EXPECT_EQ(enqueue_stamp(0, 0), "00000000000000000000-0000000");
    EXPECT_LT(enqueue_stamp(999, 9999999), enqueue_stamp(1000, 1));
    EXPECT_LT(enqueue_stamp(1000, 41), enqueue_stamp(1000, 1234));
}

// Keys come out in alphabetical order. attempts and src appear only when set, so an empty entry
// writes just label, meta, mp3, name, snapshot and words.
TEST(Queue, EntryTextHasSortedKeysAndAttemptsOnlyWhenSet) {
    QueueEntry e;
    e.label = "thread-a";
    e.meta = "en-US-AndrewNeural";
    e.mp3 = "/h/.plim/tts/clips/x.mp3";
    e.name = "reply.mp3";
    e.snapshot = true;
    e.words = {"hi", "there"};
    EXPECT_EQ(queue_entry_text(e),
              R"({"label":"thread-a","meta":"en-US-AndrewNeural","mp3":"/h/.plim/tts/clips/x.mp3","name":"reply.mp3",)"
              R"("snapshot":true,"words":["hi","there"]})");
    e.src = "/w/reply.mp3";
    EXPECT_NE(queue_entry_text(e).find(R"("snapshot":true,"src":"/w/reply.mp3","words")"), std::string::npos);
    e.attempts = 2;
    EXPECT_EQ(queue_entry_text(e).substr(0, 14), R"({"attempts":2,)");
    EXPECT_EQ(queue_entry_text(QueueEntry{}), R"({"label":"","meta":"","mp3":"","name":"","snapshot":false,"words":[]})");
}

// clip_name keeps the last real path component, skipping a trailing slash or '.'. When nothing
// usable remains, or the name's bytes are rejected as in the last case, it returns 'clip'.
TEST(Queue, ClipNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"/tmp/work/reply.mp3", "reply.mp3"},
        {"reply.mp3", "reply.mp3"},
        {"a/b/", "b"},
        {"a/b/.", "b"},
        {"/", "clip"},
        {"", "clip"},
        {"a/..", "clip"},
        {"/tmp/caf\xc3\xa9.mp3", "caf\xc3\xa9.mp3"},
        {"/tmp/bad\xff.mp3", "clip"},
    };
    for (const auto& [path, name] : cases) EXPECT_EQ(clip_name(path), name) << path;
}

// The meta line joins the voice, a rate other than '+0%', and the hash cut to 12 characters with '
// · ', dropping empty parts. A 40-character hash gives '3f2a9c01be77'.
TEST(Queue, MetaLineAndWords) {
    const std::string hash40 = "3f2a9c01be77aa99bb00112233445566778899aa";
    struct Case {
        const char* voice;
        const char* rate;
        std::string hash;
        const char* meta;
    };
    const Case cases[] = {
        {"en-US-AndrewNeural", "+0%", hash40, "en-US-AndrewNeural · 3f2a9c01be77"},
        {"en-US-AndrewNeural", "+10%", "abc", "en-US-AndrewNeural · +10% · abc"},
        {"", "-5%", "", "-5%"},
        {"", "+0%", "", ""},
        {"v", "", "ééééééééééééé", "v · éééééééééééé"},  // 12 characters, not bytes
    };
    for (const auto& c : cases) EXPECT_EQ(clip_meta_line(c.voice, c.rate, c.hash), c.meta) << c.meta;

    // Words split on Unicode spaces such as the no-break and ideographic space as well as on ASCII
    // whitespace; input of spaces alone gives no words.
    EXPECT_EQ(split_words("  hello\tthere\n world\u00a0again\u3000end "),
              (std::vector<std::string>{"hello", "there", "world", "again", "end"}));
    EXPECT_TRUE(split_words(" \u2003 ").empty());
    EXPECT_TRUE(split_words("").empty());
}

// Each test gets its own fresh directory from mkdtemp. Teardown removes it through an error_code
// so a failed removal cannot throw.
class QueueFiles : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "plim-queue-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// clip_labels reads the .json beside the .mp3. It takes the label from 'label', builds the meta
// line from voice, rate and tts_hash (a 16-character hash shows 12), and splits words from 'text'.
TEST_F(QueueFiles, SidecarLabelsAreReadTolerantly) {
    write_file(dir / "r.json",
               R"({"label":"t1","rate":"+0%","text":"hello  there","tts_hash":"0123456789abcdef","voice":"v1"})");
    const ClipLabels full = clip_labels(dir / "r.mp3");
    EXPECT_EQ(full.label, "t1");
    EXPECT_EQ(full.meta, "v1 · 0123456789ab");
    EXPECT_EQ(full.words, (std::vector<std::string>{"hello", "there"}));

    // A member of the wrong type is dropped on its own; the other members of the sidecar still
    // count.
    write_file(dir / "odd.json", R"({"label":5,"voice":"v2","text":["no"]})");
    const ClipLabels odd = clip_labels(dir / "odd.mp3");
    EXPECT_EQ(odd.label, "");
    EXPECT_EQ(odd.meta, "v2");
    EXPECT_TRUE(odd.words.empty());

    // A sidecar that is not an object reads like a missing one: every label empty.
    write_file(dir / "bad.json", "[1,2]");
    for (const char* mp3 : {"bad.mp3", "none.mp3"}) {
        const ClipLabels none = clip_labels(dir / mp3);
        EXPECT_EQ(none.label, "");
        EXPECT_EQ(none.meta, "");
        EXPECT_TRUE(none.words.empty());
    }
}

// However a clip's path is written — relative, with "." and "..", through a
// link — it names one place; so does a file that is gone by now.
TEST_F(QueueFiles, ClipSourcesAreAbsoluteAndNormal) {
    write_file(dir / "a" / "r.mp3", "ID3", MissingParents::create);
    fs::create_directory_symlink(dir / "a", dir / "link");
    // canonical(dir) resolves any link in the temporary directory's own path, so every expectation
    // is a fully resolved path.
    const std::string real = (fs::canonical(dir) / "a" / "r.mp3").string();
    // A missing file resolves through its existing parent. 'nowhere/..' collapses before lookup
    // even though 'nowhere' does not exist, and a bare name is taken relative to the working
    // directory.
    const std::pair<fs::path, std::string> cases[] = {
        {dir / "a" / "r.mp3", real},
        {dir / "a" / ".." / "a" / "." / "r.mp3", real},
        {dir / "link" / "r.mp3", real},
        {dir / "a" / "gone.mp3", (fs::canonical(dir) / "a" / "gone.mp3").string()},
        {dir / "nowhere" / ".." / "a" / "gone.mp3", (fs::canonical(dir) / "a" / "gone.mp3").string()},
        {"reply.mp3", (fs::current_path() / "reply.mp3").string()},
    };
    for (const auto& [path, want] : cases) EXPECT_EQ(clip_source(path), want) << path;

    // names_a_path is true once the text holds a slash; a bare file name is not taken as a path.
    EXPECT_TRUE(names_a_path("a/reply.mp3"));
    EXPECT_TRUE(names_a_path("/reply.mp3"));
    EXPECT_FALSE(names_a_path("reply.mp3"));
}

// src wins when it is a string. Otherwise mp3 counts as the source only for an entry that is not a
// snapshot; a snapshot with no string src has no source.
TEST(Queue, AnEntrysSourceIsItsSrcElseAnUnstagedMp3) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"mp3":"/c/1.mp3","snapshot":true,"src":"/w/r.mp3"})", "/w/r.mp3"},
        {R"({"mp3":"/w/r.mp3","snapshot":false})", "/w/r.mp3"},
        {R"({"mp3":"/w/r.mp3"})", "/w/r.mp3"},
        {R"({"mp3":"/c/1.mp3","snapshot":true})", std::nullopt},
        {R"({"mp3":"/c/1.mp3","snapshot":true,"src":7})", std::nullopt},
    };
    for (const auto& [text, src] : cases) EXPECT_EQ(read_queue_entry(text).value().src, src) << text;
}

// Only audio the drainer would play is staged, its bytes as they are in a
// copy the user alone may read; a FIFO, a device or a file under /proc (size
// 0 by stat, endless by read) leaves no copy behind, nor does a source over
// the clip cap.
TEST_F(QueueFiles, StagingCopiesOnlyRegularFilesOfOrdinarySize) {
    write_file(dir / "a.mp3", "ID3 audio");
    // The source is made 0440, yet the copy must come out 0600, so staging sets its own mode
    // rather than copying the source's.
    fs::permissions(dir / "a.mp3", fs::perms::owner_read | fs::perms::group_read, fs::perm_options::replace);
    ASSERT_EQ(::mkfifo((dir / "fifo.mp3").c_str(), 0600), 0);
    fs::create_symlink("/proc/self/pagemap", dir / "pagemap.mp3");
    write_file(dir / "huge.mp3", "ID3");
    fs::resize_file(dir / "huge.mp3", MAX_CLIP_BYTES + 1);  // sparse: no disk used

    ASSERT_TRUE(stage_copy(dir / "a.mp3", dir / "copy.mp3"));
    EXPECT_EQ(read_file(dir / "copy.mp3"), "ID3 audio");
    EXPECT_EQ(fs::status(dir / "copy.mp3").permissions(), fs::perms::owner_read | fs::perms::owner_write);
    // Each rejected source, the directory itself included, must leave nothing at the destination,
    // not even an empty or partial file.
    for (const fs::path& from : {dir / "fifo.mp3", dir / "pagemap.mp3", fs::path("/proc/self/status"),
                                fs::path("/dev/zero"), dir / "huge.mp3", dir / "missing.mp3", dir}) {
        EXPECT_FALSE(stage_copy(from, dir / "staged.mp3")) << from;
        EXPECT_FALSE(fs::exists(dir / "staged.mp3")) << from;
    }
}

// Only names ending in lowercase '.json' that do not start with a dot count, returned in name
// order, which is stamp order. count_queue reports a missing directory as nullopt, while
// list_queue just returns nothing.
TEST_F(QueueFiles, ListingKeepsOnlyJsonEntriesInOrder) {
    for (const char* f : {"00000000000000000002-0000001.json", "00000000000000000001-0000009.json",
                          ".00000000000000000003-0000001.tmp", "notes.txt", "x.JSON"})
        write_file(dir / f, "{}");
    const auto entries = list_queue(dir);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].filename(), "00000000000000000001-0000009.json");
    EXPECT_EQ(entries[1].filename(), "00000000000000000002-0000001.json");
    EXPECT_EQ(count_queue(dir), 2u);
    EXPECT_EQ(count_queue(dir / "missing"), std::nullopt);
    EXPECT_TRUE(list_queue(dir / "missing").empty());
}

// The one play order: the entry the drainer holds, then urgent, normal (and
// unreadable) and low entries, each oldest first.
TEST_F(QueueFiles, ReadingTheQueueOrdersByClaimThenPriorityThenAge) {
    // Each entry is named from characters 18–19 of its stamp, the last two digits of the time, so
    // '…01-0000001' becomes '01.mp3'. A null priority writes no priority member.
    const auto entry = [&](const char* stamp, const char* priority) {
        Json j = {{"mp3", "/c/x.mp3"}, {"name", std::string(stamp).substr(18, 2) + ".mp3"}};
        if (priority) j["priority"] = priority;
        write_file(dir / (std::string(stamp) + ".json"), dump_compact(j));
    };
    entry("00000000000000000001-0000001", "low");
    entry("00000000000000000002-0000001", nullptr);
    entry("00000000000000000003-0000001", "urgent");
    entry("00000000000000000004-0000001", "normal");
    entry("00000000000000000005-0000001", "urgent");
    entry("00000000000000000006-0000001", "soon");  // not a priority: normal
    write_file(dir / "00000000000000000007-0000001.json", "not json");
    const auto names = [&] {
        std::vector<std::string> out;
        // An entry that fails to parse has no entry, so it is named by its stamp from character 18
        // on, '07-0000001'.
        for (const auto& item : read_queue(dir)) out.push_back(item.entry ? item.entry->name : item.stamp.substr(18));
        return out;
    };
    // The unknown priority 'soon' and the unreadable file both sort among the normal entries, by
    // age.
    EXPECT_EQ(names(), (std::vector<std::string>{"03.mp3", "05.mp3", "02.mp3", "04.mp3", "06.mp3", "07-0000001",
                                                 "01.mp3"}));
    {
        // A claim on the low entry puts it first and marks it playing. Once the claim goes out of
        // scope, the order falls back to priority.
        const EntryClaim playing(dir / "00000000000000000001-0000001.json", true);
        const auto items = read_queue(dir);
        EXPECT_TRUE(items.front().playing);
        EXPECT_EQ(items.front().entry->name, "01.mp3");
        EXPECT_EQ(items[1].entry->name, "03.mp3");
        // list_queue keeps plain name order, where '…01' is first anyway.
        EXPECT_EQ(list_queue(dir).front().filename(), "00000000000000000001-0000001.json");
    }
    EXPECT_EQ(names().front(), "03.mp3");
}

TEST(Queue, PlacementMembersAreWrittenOnlyWhenTheySaySomethingAndReadBack) {
    QueueEntry e;
    e.mp3 = "/c/x.mp3";
    e.name = "x.mp3";
    const std::string plain = queue_entry_text(e);
    EXPECT_EQ(plain.find("priority"), std::string::npos);
    EXPECT_EQ(plain.find("topic"), std::string::npos);
    EXPECT_EQ(plain.find("expires_ms"), std::string::npos);
    e.priority = Priority::urgent;
    e.topic = "progress";
    e.expires_ms = 1733904121337;
    const auto read = read_queue_entry(queue_entry_text(e));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->priority, Priority::urgent);
    EXPECT_EQ(read->topic, "progress");
    EXPECT_EQ(read->expires_ms, 1733904121337u);
    // parse_priority accepts only the exact lowercase names.
    EXPECT_EQ(parse_priority("low"), Priority::low);
    EXPECT_EQ(parse_priority("Urgent"), std::nullopt);
    EXPECT_EQ(priority_name(Priority::normal), "normal");
}

// The first line is a pid and the second a version. Surrounding spaces and CR are trimmed, a
// leading '+' is allowed, a missing version reads as empty and later lines are ignored. The pid
// must be plain decimal digits that fit in 32 bits.
TEST(DrainerLock, ReadingRules) {
    const std::pair<const char*, std::optional<DrainerLock>> cases[] = {
        {"41234\n" PLIM_VERSION_LITERAL, DrainerLock{41234, PLIM_VERSION_LITERAL}},
        {"41234\r\n" PLIM_VERSION_LITERAL "\r\n", DrainerLock{41234, PLIM_VERSION_LITERAL}},
        {"  +41234 \n  1.9.10  \nextra", DrainerLock{41234, "1.9.10"}},
        {"41234", DrainerLock{41234, ""}},
        {"41234\n", DrainerLock{41234, ""}},
        {"4294967295\nv", DrainerLock{4294967295u, "v"}},
        {"4294967296\nv", std::nullopt},  // beyond 32 bits
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"\n" PLIM_VERSION_LITERAL, std::nullopt},
        {"-1\n" PLIM_VERSION_LITERAL, std::nullopt},
        {"12 34\n" PLIM_VERSION_LITERAL, std::nullopt},
        {"+\n" PLIM_VERSION_LITERAL, std::nullopt},
        {"0x10\n" PLIM_VERSION_LITERAL, std::nullopt},
        {"12\xff\n" PLIM_VERSION_LITERAL, std::nullopt},
    };
    for (const auto& [text, lock] : cases) EXPECT_EQ(parse_drainer_lock(text), lock) << text;
    // The written form is the pid, a newline and this build's version, with no trailing newline.
    EXPECT_EQ(drainer_lock_text(41234), "41234\n" PLIM_VERSION_LITERAL);
}

TEST_F(QueueFiles, LockLivenessAndTheDrainerSide) {
    const fs::path lock = dir / "state" / DRAINER_LOCK_FILE;
    const auto self = static_cast<std::uint32_t>(::getpid());
    test::TestEnv env;
    // IdleDrainer is a live process whose command line marks it as a drainer, giving the test a
    // pid that passes is_drainer_process.
    test::IdleDrainer other(env);  // a running drainer, as far as its command line tells
    const auto drainer = static_cast<std::uint32_t>(other.pid());
    EXPECT_TRUE(pid_alive(self));
    EXPECT_FALSE(drainer_alive(lock));  // no lock at all

    // Only a running `__drain` of this version counts; a live pid alone (a
    // pid reused after a restart: init, this test) holds nothing.
    const std::pair<std::string, bool> liveness[] = {
        {fmt::format("{}\n" PLIM_VERSION_LITERAL, drainer), true},
        {fmt::format("{}\n1.9.10", drainer), false},  // a drainer, but another version
        {fmt::format("{}\n" PLIM_VERSION_LITERAL, self), false},
        {"1\n" PLIM_VERSION_LITERAL, false},
        {"abc", false},
    };
    // drainer_alive needs both: the pid must be running a drainer, and the version must be this
    // build's.
    for (const auto& [text, alive] : liveness) {
        write_file(lock, text);
        EXPECT_EQ(drainer_alive(lock), alive) << text;
    }
    EXPECT_TRUE(is_drainer_process(drainer));
    EXPECT_FALSE(is_drainer_process(self));
    EXPECT_FALSE(is_drainer_process(1));

    // Unreadable, or naming a live process that is no drainer: cleared and
    // created afresh.
    for (const std::string stale : {"abc", "1\n" PLIM_VERSION_LITERAL}) {
        // A stale lock is overwritten with this process's pid and this version, at mode 0600.
        write_file(lock, stale);
        EXPECT_EQ(acquire_drainer_lock(lock).outcome, LockOutcome::acquired) << stale;
        EXPECT_EQ(read_file(lock), drainer_lock_text(self)) << stale;
        EXPECT_EQ(fs::status(lock).permissions(), fs::perms::owner_read | fs::perms::owner_write) << stale;
        EXPECT_TRUE(lock_is_ours(lock));
    }
    // Already ours.
    EXPECT_EQ(acquire_drainer_lock(lock).outcome, LockOutcome::acquired);

    // A running drainer of another version is taken over.
    write_file(lock, fmt::format("{}\n1.9.10", drainer));
    EXPECT_FALSE(lock_is_ours(lock));
    // Takeover returns the lock it replaced in previous.
    auto got = acquire_drainer_lock(lock);
    EXPECT_EQ(got.outcome, LockOutcome::taken_over);
    EXPECT_EQ(got.previous, (DrainerLock{drainer, "1.9.10"}));
    EXPECT_TRUE(lock_is_ours(lock));
    EXPECT_EQ(fs::status(lock).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // A running drainer of this version keeps it, and release leaves its lock alone.
    write_file(lock, fmt::format("{}\n" PLIM_VERSION_LITERAL, drainer));
    // Release checks ownership first, so a lock held by another live drainer stays on disk.
    EXPECT_EQ(acquire_drainer_lock(lock).outcome, LockOutcome::kept_by_other);
    release_drainer_lock(lock);
    EXPECT_TRUE(fs::exists(lock));

    // Our own lock is released.
    write_file(lock, fmt::format("{}\n" PLIM_VERSION_LITERAL, self));
    release_drainer_lock(lock);
    EXPECT_FALSE(fs::exists(lock));
}

// A killed drainer nobody has reaped yet still has its /proc entry, as a
// zombie: it holds the lock no more than one that is gone.
TEST_F(QueueFiles, ZombieHoldsNoLock) {
    const fs::path lock = dir / "state" / DRAINER_LOCK_FILE;
    // The child execs the idle drainer binary so its /proc command line reads as a drainer. If
    // exec fails, it exits with 127 without running any further test code.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(PLIM_IDLE_DRAINER_BIN, "plim-tts", "__drain", "--surface", "wendral", nullptr);
        ::_exit(127);
    }
    const auto pid = static_cast<std::uint32_t>(child);
    write_file(lock, fmt::format("{}\n" PLIM_VERSION_LITERAL, pid));
    EXPECT_TRUE(pid_alive(pid));
    // Polls up to 250 × 20 ms, 5 s in all, until the child has exec'd and its command line shows
    // the drainer.
    for (int i = 0; i < 250 && !is_drainer_process(pid); ++i) ::usleep(20'000);  // until it has exec'd
    EXPECT_TRUE(drainer_alive(lock));

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    siginfo_t info{};
    // WNOWAIT waits for the death but leaves the child unreaped, so it stays a zombie with its
    // /proc entry present.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);  // dead, not reaped
    ASSERT_TRUE(fs::exists(fmt::format("/proc/{}", pid)));
    // A zombie counts as dead even though /proc still lists it, so a lock naming it can be
    // acquired outright.
    EXPECT_FALSE(pid_alive(pid));
    EXPECT_FALSE(drainer_alive(lock));
    EXPECT_EQ(acquire_drainer_lock(lock).outcome, LockOutcome::acquired);

    // Reaping the child here keeps it from outliving the test as a zombie.
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(pid_alive(pid));
}

// A growing clip's entry says so only when it is; only a staged copy can grow.
// Its growth file reads back as written, and as failed when it is missing,
// broken or no regular file.
TEST(Queue, GrowingEntriesAndTheirGrowthFiles) {
    QueueEntry e;
    e.mp3 = "/s/c.mp3";
    e.snapshot = true;
    e.growing = true;
    EXPECT_EQ(queue_entry_text(e),
              R"({"growing":true,"label":"","meta":"","mp3":"/s/c.mp3","name":"","snapshot":true,"words":[]})");
    // growing survives a read only together with snapshot. The entry at the next line has no
    // snapshot, so it reads as not growing.
    EXPECT_TRUE(read_queue_entry(queue_entry_text(e))->growing);
    EXPECT_FALSE(read_queue_entry(R"({"growing":true,"mp3":"/elsewhere.mp3"})")->growing);
    e.growing = false;
    EXPECT_EQ(queue_entry_text(e).find("growing"), std::string::npos);

    const test::TestEnv env;
    const fs::path audio = env.cwd / "c.mp3";
    // The growth file sits beside the audio, with '.growth' appended to the full file name.
    EXPECT_EQ(growth_path(audio), env.cwd / "c.mp3.growth");
    // With no growth file yet, the read gives a default Growth.
    EXPECT_EQ(read_growth(audio), Growth{});
    const Growth g{GrowthState::growing, 42, {"two", "words"}, "voice · hash", 1234};
    write_growth(audio, g);
    EXPECT_EQ(read_growth(audio), g);
    // Growth is stored as a JSON object with sorted keys.
    EXPECT_EQ(test::read_text(growth_path(audio)),
              R"({"bytes":42,"meta":"voice · hash","pid":1234,"state":"growing","words":["two","words"]})");
    // An empty file, a non-object and an unknown state such as 'done' all read as failed.
    for (const char* broken : {"", "[]", R"({"state":"done","bytes":7})"}) {
        test::write_text(growth_path(audio), broken);
        EXPECT_EQ(read_growth(audio).state, GrowthState::failed) << broken;
    }
    fs::remove(growth_path(audio));
    // A directory at the growth path is no regular file, so it reads as failed too.
    fs::create_directory(growth_path(audio));
    EXPECT_EQ(read_growth(audio).state, GrowthState::failed);
}

}  // namespace
}  // namespace plim
