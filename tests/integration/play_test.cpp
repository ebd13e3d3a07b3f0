// `play` as agents run it: the entry it queues, the staged copy, the event, the
// hint lines, and whether it starts a drainer. Any drainer it starts is adopted
// by this test process (a child subreaper), checked and ended by its pid.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "fakes/fake_tools.hpp"
#include "queue/queue.hpp"
#include "support/background_process.hpp"
#include "support/test_env.hpp"
#include "base/version.hpp"

namespace plim {
namespace {

namespace fs = std::filesystem;
using test::RunResult;
using test::TestEnv;

constexpr auto LOCK_WAIT_STEP = std::chrono::milliseconds(50);
constexpr int LOCK_WAIT_STEPS = 200;  // 10 s for a spawned drainer to take its lock

const std::string HINT_TAIL =
    "# to KNOW it played: `plim-tts check r.mp3` (non-blocking: QUEUED/PLAYING/PLAYED/FAILED), or\n"
    "#   `plim-tts status` (whole queue), or re-run `say ... --play --confirm` to BLOCK until done.\n"
    "#   Do NOT tell the human you spoke it until check says PLAYED / --confirm says CONFIRMED.\n"
    "# etiquette: clips from ALL Claude threads share this one player — START your narration with\n"
    "#   which thread you are (or pass `--thread \"<name>\"`) so the listener knows who's speaking.\n";

// Our children that we did not start: drainers orphaned by an exited `play`.
std::vector<pid_t> adopted_children() {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = try_read_file(e.path() / "stat");
        if (!stat) continue;
        const auto close = stat->rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(stat->c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == ::getpid())
            out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

// Of those, the drainers: a drainer ended mid-surface-call also leaves its
// plim-cli child to us. `ours` is a stand-in this test started itself.
std::vector<pid_t> adopted_drainers(pid_t ours = 0) {
    std::vector<pid_t> out;
    for (pid_t pid : adopted_children()) {
        if (pid == ours) continue;
        const std::string cmdline = try_read_file(fmt::format("/proc/{}/cmdline", pid)).value_or("");
        if (cmdline.find(std::string("__drain\0", 8)) != std::string::npos) out.push_back(pid);
    }
    return out;
}

// The drainer a `play` just started: the parent may return while the child is
// still inside execve(2), when /proc does not show its command line yet.
std::vector<pid_t> started_drainers(pid_t ours = 0) {
    auto found = adopted_drainers(ours);
    for (int i = 0; i < LOCK_WAIT_STEPS && found.empty(); ++i) {
        std::this_thread::sleep_for(LOCK_WAIT_STEP);
        found = adopted_drainers(ours);
    }
    return found;
}

void end_child(pid_t pid) {
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

class PlayTest : public ::testing::Test {
protected:
    TestEnv env;
    test::FakeTools tools;  // the drainers these tests start open their page through them
    fs::path queue = env.state_dir() / "queue";
    fs::path clips = env.state_dir() / "clips";
    fs::path lock = env.state_dir() / "drainer.lock";

    void SetUp() override {
        ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        tools.install(env);
        ASSERT_TRUE(adopted_children().empty());
    }
    std::optional<test::IdleDrainer> holder;  // ended before the adopted ones are looked for

    void TearDown() override {
        holder.reset();
        for (pid_t pid : adopted_children()) end_child(pid);
    }
    // A running drainer, as far as `play` can tell: a stand-in named in the lock.
    pid_t holder_pid() {
        if (!holder) holder.emplace(env);
        return holder->pid();
    }
    void hold_lock(const std::string& version = PLIM_VERSION_LITERAL) {
        test::write_text(lock, fmt::format("{}\n{}", holder_pid(), version));
    }
    fs::path clip(const std::string& name, const std::string& bytes = "ID3 fake audio") {
        const fs::path p = env.cwd / name;
        test::write_text(p, bytes);
        return p;
    }
    std::vector<fs::path> entries() { return list_queue(queue); }
    std::vector<Json> events(const std::string& kind) {
        std::vector<Json> out;
        const auto text = try_read_file(env.state_dir() / "events.jsonl");
        if (!text) return out;
        std::size_t at = 0;
        while (at < text->size()) {
            const auto nl = text->find('\n', at);
            auto j = parse_json(text->substr(at, nl - at));
            if (j && (*j)["kind"] == kind) out.push_back(*j);
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
        return out;
    }
};

TEST_F(PlayTest, QueuesAStagedCopyWithItsSidecarLabels) {
    hold_lock();
    const fs::path mp3 = clip("r.mp3");
    ::chmod(mp3.c_str(), 0640);
    test::write_text(env.cwd / "r.json",
                     R"({"label":"thread-a","rate":"+0%","text":"Build  finished.\nAll green","tts_hash":)"
                     R"("3f2a9c01be77aa99bb00112233445566778899aa","voice":"en-US-AndrewNeural"})");

    const RunResult r = env.run({"play", "./r.mp3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "# ACCEPTED \"r.mp3\" — next up in the shared player.\n" + HINT_TAIL);

    const auto listed = entries();
    ASSERT_EQ(listed.size(), 1u);
    const std::string stamp = listed[0].stem().string();
    ASSERT_EQ(stamp.size(), 28u);
    EXPECT_EQ(stamp[20], '-');
    const fs::path staged = clips / (stamp + ".mp3");
    const std::string text = test::read_text(listed[0]);
    EXPECT_EQ(text, fmt::format(R"({{"label":"thread-a","meta":"en-US-AndrewNeural · 3f2a9c01be77","mp3":"{}",)"
                                R"("name":"r.mp3","snapshot":true,"src":"{}","words":["Build","finished.","All","green"]}})",
                                staged.string(), fs::canonical(mp3).string()));

    // The staged copy: same bytes, for the user alone.
    EXPECT_EQ(test::read_text(staged), "ID3 fake audio");
    struct stat st {};
    ASSERT_EQ(::stat(staged.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const auto enq = events("enqueue");
    ASSERT_EQ(enq.size(), 1u);
    EXPECT_EQ(enq[0]["mp3"], fs::canonical(mp3).string());
    EXPECT_EQ(enq[0]["depth"], 1);
    EXPECT_TRUE(adopted_drainers(holder_pid()).empty());  // the lock's holder is alive: no drainer

    // A second clip behind it, without a sidecar.
    clip("other.mp3");
    const RunResult second = env.run({"play", "other.mp3"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err.substr(0, second.err.find('\n', second.err.find('\n') + 1) + 1),
              "# ACCEPTED \"other.mp3\" — position 2 in the shared player (1 ahead). One player plays\n"
              "#          all threads' clips in order, no overlap; your call returned without blocking others.\n");
    const auto both = entries();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_LT(both[0], both[1]);
    const Json e2 = parse_json(test::read_text(both[1])).value();
    EXPECT_EQ(e2["label"], "");
    EXPECT_EQ(e2["meta"], "");
    EXPECT_EQ(e2["words"], Json::array());
    EXPECT_EQ(e2["name"], "other.mp3");
    EXPECT_FALSE(e2.contains("attempts"));
    EXPECT_EQ(events("enqueue").back()["depth"], 2);
    EXPECT_TRUE(adopted_drainers(holder_pid()).empty());
}

TEST_F(PlayTest, QuietWithoutHintsAndUnstagedWhenClipsCannotBeWritten) {
    hold_lock();
    const fs::path mp3 = clip("r.mp3");
    test::write_text(clips, "a file where the clips directory should be");
    env.set("PLIM_TTS_NO_HINTS", "");

    const RunResult r = env.run({"play", mp3.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const auto listed = entries();
    ASSERT_EQ(listed.size(), 1u);
    const Json e = parse_json(test::read_text(listed[0])).value();
    EXPECT_EQ(e["mp3"], fs::canonical(mp3).string());
    EXPECT_EQ(e["snapshot"], false);
    EXPECT_EQ(events("enqueue").size(), 1u);
}

TEST_F(PlayTest, UnresolvableTargetsQueueNothing) {
    hold_lock();
    fs::create_directories(env.cwd / "dir.mp3");
    // The player plays audio only: a file that does not start as MPEG audio is refused as `push` refuses it.
    clip("long.txt", "Once upon a time");
    clip("empty.mp3", "");
    clip("wav.mp3", "RIFF\x24\x08\x00\x00WAVE");
    const std::string not_audio = "\n\nCaused by:\n    it starts with neither an ID3 tag nor an MPEG frame sync; "
                                  "play takes MP3 files\n";
    const std::pair<const char*, std::string> cases[] = {
        {"zzz", "Error: not a file, history id, or 'last': zzz\n"},
        {"./dir.mp3", "Error: not a file, history id, or 'last': ./dir.mp3\n"},
        {"last", "Error: no clips in ~/.plim/tts/history/ yet\n"},
        {"long.txt", "Error: not MPEG audio: long.txt" + not_audio},
        {"empty.mp3", "Error: not MPEG audio: empty.mp3" + not_audio},
        {"wav.mp3", "Error: not MPEG audio: wav.mp3" + not_audio},
    };
    for (const auto& [target, err] : cases) {
        const RunResult r = env.run({"play", target});
        EXPECT_EQ(r.status, 1) << target;
        EXPECT_EQ(r.err, err) << target;
    }
    EXPECT_TRUE(entries().empty());
    EXPECT_TRUE(events("enqueue").empty());

    env.unset("HOME");
    const RunResult r = env.run({"play", clip("r.mp3").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: no $HOME\n");
}

TEST_F(PlayTest, HistoryClipsByFragmentAndLast) {
    hold_lock();
    const fs::path history = env.state_dir() / "history";
    const std::tuple<const char*, const char*, const char*> clips_made[] = {
        {"20250101-120000-3f2a9c01", "older clip", "aabbccddeeff00112233"},
        {"20250102-120000-77aa0b1c", "newer clip", "e5e3a687227b4c1d9e0f"},
    };
    for (const auto& [id, text, tts_hash] : clips_made) {
        test::write_text(history / (std::string(id) + ".mp3"), "ID3");
        test::write_text(history / (std::string(id) + ".json"),
                         fmt::format(R"({{"id":"{}","text":"{}","voice":"en-GB-SoniaNeural","rate":"-10%",)"
                                     R"("created_at":"2025-01-01T12:00:00+00:00","size_bytes":3,"source":"cli",)"
                                     R"("tts_hash":"{}"}})",
                                     id, text, tts_hash));
    }
    // The newer file is also the most recently modified: "last" picks it.
    fs::last_write_time(history / "20250101-120000-3f2a9c01.mp3",
                        fs::last_write_time(history / "20250102-120000-77aa0b1c.mp3") - std::chrono::hours(1));

    for (const char* target : {"3f2a9c01", "last"}) {
        const RunResult r = env.run({"play", target});
        ASSERT_EQ(r.status, 0) << target << r.err;
    }
    const auto listed = entries();
    ASSERT_EQ(listed.size(), 2u);
    const Json first = parse_json(test::read_text(listed[0])).value();
    EXPECT_EQ(first["name"], "20250101-120000-3f2a9c01.mp3");
    EXPECT_EQ(first["meta"], "en-GB-SoniaNeural · -10% · aabbccddeeff");
    EXPECT_EQ(first["label"], "");
    EXPECT_EQ(first["words"], Json::parse(R"(["older","clip"])"));
    EXPECT_EQ(parse_json(test::read_text(listed[1])).value()["name"], "20250102-120000-77aa0b1c.mp3");

    // The `hash=` that `say` printed for a kept clip names it too.
    const RunResult by_hash = env.run({"play", "e5e3a687227b"});
    ASSERT_EQ(by_hash.status, 0) << by_hash.err;
    ASSERT_EQ(entries().size(), 3u);
    EXPECT_EQ(parse_json(test::read_text(entries()[2])).value()["name"], "20250102-120000-77aa0b1c.mp3");

    // A part that fits several clips picks none of them: every one is listed.
    const std::string both = "  20250101-120000-3f2a9c01\n  20250102-120000-77aa0b1c\n";
    const std::pair<const char*, std::string> ambiguous[] = {
        {"2025", "Error: '2025' matches 2 history clips; none was queued — pass more of the one you mean:\n" + both},
        {"-120000-", "Error: '-120000-' matches 2 history clips; none was queued — pass more of the one you mean:\n" +
                         both},
        // The start of one clip's hash, a part of the other's id.
        {"aa", "Error: 'aa' matches 2 history clips; none was queued — pass more of the one you mean:\n" + both},
    };
    for (const auto& [target, err] : ambiguous) {
        const RunResult r = env.run({"play", target});
        EXPECT_EQ(r.status, 2) << target;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
    }
    EXPECT_EQ(entries().size(), 3u);
}

// A lock naming a live process that is no drainer (pid 1 after a restart,
// with this version's line) holds nothing: status shows no drainer, and
// `play` starts one, which takes the lock and plays the clip.
TEST_F(PlayTest, ALockNamingALiveNonDrainerHoldsNothing) {
    test::write_text(lock, "1\n" PLIM_VERSION_LITERAL);
    const fs::path mp3 = clip("r.mp3");
    const RunResult before = env.run({"status"});
    EXPECT_NE(before.out.find("  player/drainer: idle (next clip will start one)\n"), std::string::npos) << before.out;

    const RunResult r = env.run({"play", mp3.string()});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto children = started_drainers();
    ASSERT_EQ(children.size(), 1u);
    const pid_t drainer = children[0];
    const std::string mine = fmt::format("{}\n" PLIM_VERSION_LITERAL, drainer);
    for (int i = 0; i < LOCK_WAIT_STEPS && try_read_file(lock).value_or("") != mine; ++i)
        std::this_thread::sleep_for(LOCK_WAIT_STEP);
    EXPECT_EQ(try_read_file(lock).value_or(""), mine);

    const RunResult after = env.run({"status"});
    EXPECT_NE(after.out.find(fmt::format("  player/drainer: ACTIVE (pid {}, v" PLIM_VERSION_LITERAL ")\n", drainer)), std::string::npos)
        << after.out;
    // At the front of a queue a real drainer works on, waiting for a page to play it.
    const RunResult check = env.run({"check", "r.mp3"});
    EXPECT_EQ(check.status, 0);
    EXPECT_TRUE(check.out.starts_with("… QUEUED — \"r.mp3\" is next up in the shared player; no player page plays it yet.\n"))
        << check.out;
    end_child(drainer);
}

TEST_F(PlayTest, StartsADrainerUnlessOneOfThisVersionIsAlive) {
    const fs::path mp3 = clip("r.mp3");
    // A pid that is certainly gone: a child we start and reap.
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);

    struct Case {
        std::optional<std::string> lock;  // nothing = no lock file
        bool spawns;
    };
    const Case cases[] = {
        {fmt::format("{}\n" PLIM_VERSION_LITERAL, holder_pid()), false},
        {fmt::format("{}\n1.9.10", holder_pid()), true},  // a drainer, but another version
        {fmt::format("{}\n" PLIM_VERSION_LITERAL, dead), true},
        // Alive but no drainer: a pid reused after a restart.
        {"1\n" PLIM_VERSION_LITERAL, true},
        {fmt::format("{}\n" PLIM_VERSION_LITERAL, ::getpid()), true},
        {"abc", true},
        {std::nullopt, true},
    };
    for (const auto& c : cases) {
        const std::string label = c.lock.value_or("(no lock)");
        std::error_code ec;
        fs::remove(lock, ec);
        if (c.lock) test::write_text(lock, *c.lock);

        const RunResult r = env.run({"play", mp3.string(), "--surface", "kite"});
        ASSERT_EQ(r.status, 0) << label << r.err;
        const auto children = c.spawns ? started_drainers(holder_pid()) : adopted_drainers(holder_pid());
        if (!c.spawns) {
            EXPECT_TRUE(children.empty()) << label;
            EXPECT_EQ(test::read_text(lock), *c.lock) << label;
            continue;
        }
        ASSERT_EQ(children.size(), 1u) << label;
        const pid_t drainer = children[0];
        // It is this program as `__drain --surface kite`, and it takes the lock.
        const std::string cmdline = try_read_file(fmt::format("/proc/{}/cmdline", drainer)).value_or("");
        EXPECT_NE(cmdline.find(std::string("__drain\0--surface\0kite\0", 23)), std::string::npos) << label;
        const std::string mine = fmt::format("{}\n" PLIM_VERSION_LITERAL, drainer);
        for (int i = 0; i < LOCK_WAIT_STEPS && try_read_file(lock).value_or("") != mine; ++i)
            std::this_thread::sleep_for(LOCK_WAIT_STEP);
        EXPECT_EQ(try_read_file(lock).value_or(""), mine) << label;
        end_child(drainer);
    }
    const auto takeovers = events("drain_takeover");
    ASSERT_EQ(takeovers.size(), 1u);
    EXPECT_EQ(takeovers[0]["from_ver"], "1.9.10");
    EXPECT_EQ(takeovers[0]["to_ver"], PLIM_VERSION_LITERAL);
    EXPECT_EQ(entries().size(), 7u);  // no page ever polled: each play queued one, none played
}

}  // namespace
}  // namespace plim
