// The drainer as a process: started as `__drain` in a temporary HOME with the
// fake plim-cli/plim-desktop on PATH, played to by a simulated page that polls
// its server like the real one. Every drainer is this test's child and is
// ended by its pid.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/http_client.hpp"
#include "fakes/fake_service.hpp"
#include "fakes/fake_tools.hpp"
#include "fakes/simulated_page.hpp"
#include "queue/queue.hpp"
#include "support/background_process.hpp"
#include "support/test_env.hpp"
#include "base/version.hpp"

namespace plim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BackgroundProcess;
using test::PagePlan;
using test::SimulatedPage;

constexpr auto WAIT_STEP = 50ms;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(WAIT_STEP);
    }
    return true;
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

test::FakeReply mp3_reply(std::string body) {
    test::FakeReply r;
    r.headers = {{"Content-Type", "audio/mpeg"}, {"x-tts-cache", "miss"}};
    r.body = std::move(body);
    return r;
}

class Drainer : public ::testing::Test {
protected:
    test::FakeService service;
    test::TestEnv env;
    test::FakeTools tools;
    fs::path lock = env.state_dir() / "drainer.lock";
    fs::path queue = env.state_dir() / "queue";
    const std::string mp3 = "ID3" + std::string(700, '\x01');

    void SetUp() override {
        env.set("PLIM_TTS_API", service.url());
        tools.install(env);
        service.script("POST /tts/say", {mp3_reply(mp3)});
    }

    std::string lock_text() const { return try_read_file(lock).value_or(""); }

    // The drainer `pid` of this build holds the lock and has logged its start
    // (it takes the lock first, so the two are seen apart).
    bool holds_and_started(pid_t pid) const {
        return lock_text() == fmt::format("{}\n" PLIM_VERSION_LITERAL, pid) && !events("drain_start", pid).empty();
    }

    // A drainer of this build; returns once it holds the lock and has started.
    std::unique_ptr<BackgroundProcess> start_drainer() {
        auto d = std::make_unique<BackgroundProcess>(env, std::vector<std::string>{"__drain"});
        EXPECT_TRUE(eventually([&] { return holds_and_started(d->pid()); })) << lock_text();
        return d;
    }

    std::vector<Json> events(const std::string& k, std::optional<pid_t> pid = {}) const {
        std::vector<Json> out;
        const auto text = try_read_file(env.state_dir() / "events.jsonl");
        if (!text) return out;
        std::istringstream lines(*text);
        for (std::string line; std::getline(lines, line);) {
            auto j = parse_json(line);
            if (j && (*j)["kind"] == k && (!pid || (*j)["pid"] == *pid)) out.push_back(*j);
        }
        return out;
    }

    std::uint16_t player_port() const {
        return parse_json(test::read_text(env.state_dir() / "player.json")).value()["port"].get<std::uint16_t>();
    }

    std::size_t surface_closes() const {
        std::size_t n = 0;
        for (const auto& call : tools.calls())
            for (const auto& arg : call.argv)
                if (arg == "remove-tab" || arg == "close-panel" || arg == "browser_close_window") ++n;
        return n;
    }
    bool surface_closed() const { return surface_closes() > 0; }
};

TEST_F(Drainer, FullPlayIsConfirmedAndCheckedPlayed) {
    auto drainer = start_drainer();
    SimulatedPage page(env.state_dir(), PagePlan{});

    const auto said = env.run({"say", "Hello there", "--out", "r.mp3", "--play", "--confirm", "--thread", "t"});
    EXPECT_EQ(said.status, 0) << said.err;
    EXPECT_EQ(said.out, "→ r.mp3 (703 bytes, cache=miss, hash=)\n"
                        "✓ CONFIRMED: \"r.mp3\" played fully to the human (1.2/1.2s)\n");
    EXPECT_NE(said.err.find("# ACCEPTED \"r.mp3\" — next up in the shared player.\n"), std::string::npos) << said.err;
    EXPECT_EQ(said.err.find("--play only QUEUED"), std::string::npos) << said.err;

    // The drainer finishes the entry just after logging the verdict the
    // confirmation read; until then check still finds the clip at the front.
    ASSERT_TRUE(eventually([&] { return list_queue(queue).empty(); }));
    const auto checked = env.run({"check", "r.mp3"});
    EXPECT_EQ(checked.status, 0);
    EXPECT_EQ(checked.out, "✓ PLAYED — \"r.mp3\" played fully to the human. Safe to tell them you spoke it.\n");
    // Its verdict decided, the clip stays loaded but nothing plays.
    const auto idle = env.run({"status", "--json"});
    EXPECT_NE(idle.out.find(R"("now_playing":{"clip":null,"duration_s":0.0,)"), std::string::npos) << idle.out;
    EXPECT_NE(env.run({"status"}).out.find("\n  (idle — no clip playing)\n"), std::string::npos);

    // The page got the clip whole, under the first id.
    const auto clips = page.clips();
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].id, 1u);
    EXPECT_EQ(clips[0].title, "r.mp3");
    EXPECT_EQ(clips[0].audio_bytes, mp3.size());

    const auto starts = events("clip_start");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["clip"], "r.mp3");
    EXPECT_EQ(starts[0]["id"], 1);
    EXPECT_EQ(starts[0]["surface"], "wendral");
    EXPECT_EQ(starts[0]["port"], player_port());
    EXPECT_EQ(starts[0]["pid"], drainer->pid());
    const std::string src = fs::canonical(env.cwd / "r.mp3").string();
    EXPECT_EQ(starts[0]["src"], src);
    const auto ends = events("clip_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["verdict"], "ok");
    EXPECT_EQ(ends[0]["src"], src);
    EXPECT_EQ(ends[0]["ended"], true);
    EXPECT_EQ(ends[0]["dur_s"], 1.2);
    EXPECT_NE(ends[0]["timeline"].get<std::string>().find("n=playing"), std::string::npos);

    // The entry and its staged copy are gone; the drainer idles on.
    EXPECT_TRUE(eventually([&] { return list_queue(queue).empty() && fs::is_empty(env.state_dir() / "clips"); }));
    EXPECT_TRUE(alive(drainer->pid()));
    EXPECT_TRUE(events("clip_retry").empty());

    // --wait blocks until this clip has played and says how it went; the status
    // stays 0 (only --confirm turns a verdict into a status).
    const auto replayed = env.run({"play", "r.mp3", "--wait"});
    EXPECT_EQ(replayed.status, 0);
    EXPECT_TRUE(ends_with(replayed.err, "✓ played \"r.mp3\" fully (verdict=ok, 1.2/1.2s)\n")) << replayed.err;
    const auto said_waiting = env.run({"say", "Bye", "--out", "s.mp3", "--play", "--wait", "--thread", "t"});
    EXPECT_EQ(said_waiting.status, 0);
    EXPECT_TRUE(ends_with(said_waiting.err,
                          "#       or run `plim-tts logs`. Never tell the human it played unless it's confirmed.\n"
                          "✓ played \"s.mp3\" fully (verdict=ok, 1.2/1.2s)\n"))
        << said_waiting.err;
    ASSERT_EQ(page.clips().size(), 3u);
    EXPECT_EQ(page.clips()[2].id, 3u);
    EXPECT_EQ(page.clips()[2].title, "s.mp3");

    // `play --confirm` is the other way in to the same proof, with the same words.
    const auto confirmed = env.run({"play", "r.mp3", "--confirm"});
    EXPECT_EQ(confirmed.status, 0) << confirmed.err;
    EXPECT_EQ(confirmed.out, "✓ CONFIRMED: \"r.mp3\" played fully to the human (1.2/1.2s)\n");
    EXPECT_EQ(confirmed.err.find("--play only QUEUED"), std::string::npos) << confirmed.err;
}

TEST_F(Drainer, PartialPlayIsNotConfirmedAndCheckedFailed) {
    auto drainer = start_drainer();
    PagePlan plan;
    plan.clip_ms = 3000;
    plan.freeze_at_ms = 500;  // playback stops there; the page keeps polling, so it is a stall
    SimulatedPage page(env.state_dir(), plan);

    const auto said = env.run({"say", "Hello there", "--out", "r.mp3", "--play", "--confirm", "--thread", "t"});
    EXPECT_EQ(said.status, 5) << said.err;
    EXPECT_EQ(said.out, "→ r.mp3 (703 bytes, cache=miss, hash=)\n");
    const std::string tail =
        "✗ NOT CONFIRMED: \"r.mp3\" did NOT fully play (verdict=partial, 0.5/3s)\n"
        "# hint: the human likely did NOT hear this. Do NOT tell them it played. Re-send with\n"
        "#       `--confirm`, or run `plim-tts logs` to see why (stall / dead tab / service flap).\n";
    ASSERT_GE(said.err.size(), tail.size());
    EXPECT_EQ(said.err.substr(said.err.size() - tail.size()), tail) << said.err;

    // A partial clip is not retried: it is finished.
    ASSERT_TRUE(eventually([&] { return list_queue(queue).empty(); }));
    EXPECT_TRUE(events("clip_retry").empty());
    const auto checked = env.run({"check", "r.mp3"});
    EXPECT_EQ(checked.status, 5);
    EXPECT_EQ(checked.out.substr(0, checked.out.find('\n') + 1),
              "✗ FAILED — \"r.mp3\" did NOT fully play (verdict=partial).\n");

    // `play --confirm` ends the same way, with the same status.
    const auto played = env.run({"play", "r.mp3", "--confirm"});
    EXPECT_EQ(played.status, 5) << played.err;
    EXPECT_EQ(played.out, "");
    ASSERT_GE(played.err.size(), tail.size());
    EXPECT_EQ(played.err.substr(played.err.size() - tail.size()), tail) << played.err;
}

TEST_F(Drainer, StaleLocksAreReplaced) {
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ::waitpid(dead, nullptr, 0);
    for (const std::string& stale : {fmt::format("{}\n" PLIM_VERSION_LITERAL, dead), std::string("abc")}) {
        test::write_text(lock, stale);
        auto drainer = start_drainer();
        EXPECT_TRUE(alive(drainer->pid())) << stale;
        EXPECT_EQ(events("drain_start", drainer->pid()).size(), 1u) << stale;
        EXPECT_TRUE(events("drain_skip").empty()) << stale;
        drainer->kill();
    }
}

// A server thread that cannot start ends the drainer with the one message an
// agent can grep for, and the lock is released. The stack limit becomes the
// default thread stack, which the address-space limit leaves no room for.
TEST_F(Drainer, AServerThreadThatCannotStartEndsTheDrainer) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit an address-space limit";
#endif
    BackgroundProcess drainer(env, "/bin/sh",
                              {"-c", "ulimit -s 1048576 && ulimit -v 524288 && exec \"$0\" __drain --surface kite",
                               test::plim_binary().string()});
    EXPECT_EQ(drainer.wait_exit(), 1) << drainer.err();
    EXPECT_EQ(drainer.err(), "Error: failed to spawn thread\n");
    EXPECT_EQ(events("drain_start").size(), 1u);
    EXPECT_FALSE(fs::exists(lock)) << lock_text();
    EXPECT_TRUE(tools.calls().empty());
}

TEST_F(Drainer, AnotherVersionIsTakenOverAndTheOldDrainerLeavesThePageOpen) {
    auto old_drainer = start_drainer();
    const pid_t old_pid = old_drainer->pid();
    // As if the running drainer were an older build.
    test::write_text(lock, fmt::format("{}\n1.9.10", old_pid));

    auto new_drainer = start_drainer();
    ASSERT_EQ(old_drainer->wait_exit(), 0);
    const auto takeovers = events("drain_takeover", new_drainer->pid());
    ASSERT_EQ(takeovers.size(), 1u);
    EXPECT_EQ(takeovers[0]["from_pid"], old_pid);
    EXPECT_EQ(takeovers[0]["from_ver"], "1.9.10");
    EXPECT_EQ(takeovers[0]["to_ver"], PLIM_VERSION_LITERAL);

    EXPECT_EQ(events("drain_superseded", old_pid).size(), 1u);
    const auto closes = events("drain_idle_close", old_pid);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]["superseded"], true);
    EXPECT_EQ(closes[0]["kept_open"], false);
    EXPECT_FALSE(surface_closed());
    EXPECT_EQ(lock_text(), fmt::format("{}\n" PLIM_VERSION_LITERAL, new_drainer->pid()));  // left alone by the old one
    EXPECT_TRUE(alive(new_drainer->pid()));
}

TEST_F(Drainer, DeletingTheLockSupersedesWithoutClosingThePage) {
    auto drainer = start_drainer();
    fs::remove(lock);
    ASSERT_EQ(drainer->wait_exit(), 0);
    EXPECT_EQ(events("drain_superseded", drainer->pid()).size(), 1u);
    EXPECT_EQ(events("drain_idle_close", drainer->pid()).at(0)["superseded"], true);
    EXPECT_FALSE(surface_closed());
    EXPECT_FALSE(fs::exists(lock));
}

// `kill PID` (or Ctrl-C) ends a drainer as idling out would: lock released,
// player.json removed, page closed; the clip it was waiting to play stays
// queued for the next drainer.
TEST_F(Drainer, StopSignalsEndItCleanly) {
    test::write_text(env.cwd / "a.mp3", mp3);
    for (const int sig : {SIGTERM, SIGINT}) {
        const std::string what = strsignal(sig);
        const fs::path entry = queue / "00000000000000000001-0000001.json";
        test::write_text(entry, fmt::format(R"({{"mp3":"{}","name":"a.mp3","snapshot":false}})",
                                            (env.cwd / "a.mp3").string()));
        auto drainer = start_drainer();
        // Up, and waiting for a listener to play the queued clip to.
        ASSERT_TRUE(eventually([&] {
            return fs::exists(env.state_dir() / "player.json") && !events("audience_wait", drainer->pid()).empty();
        })) << what;
        const std::size_t closes_before = surface_closes();

        ASSERT_EQ(::kill(drainer->pid(), sig), 0);
        ASSERT_EQ(drainer->wait_exit(), 0) << what;
        EXPECT_FALSE(fs::exists(lock)) << what;
        EXPECT_FALSE(fs::exists(env.state_dir() / "player.json")) << what;
        const auto closes = events("drain_idle_close", drainer->pid());
        ASSERT_EQ(closes.size(), 1u) << what;
        EXPECT_EQ(closes[0]["superseded"], false) << what;
        EXPECT_TRUE(events("drain_superseded", drainer->pid()).empty()) << what;
        EXPECT_GT(surface_closes(), closes_before) << what;
        EXPECT_TRUE(fs::exists(entry)) << what;
        EXPECT_TRUE(events("clip_start", drainer->pid()).empty()) << what;
    }
}

TEST_F(Drainer, ItsKeyIsPrivateNewAtEveryStartAndNeverLogged) {
    std::vector<std::string> keys;
    for (int run = 0; run < 2; ++run) {
        auto drainer = start_drainer();
        ASSERT_TRUE(eventually([&] { return fs::exists(env.state_dir() / "player.json"); }));
        const fs::path key_file = env.state_dir() / "player.key";
        const std::string key = test::read_text(key_file);
        ASSERT_EQ(key.size(), 32u) << key;
        EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
        EXPECT_EQ(fs::status(key_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        keys.push_back(key);

        // The page document carries it; nothing else is served without it.
        HttpClient client(std::nullopt, 5s);
        const std::string base = fmt::format("http://127.0.0.1:{}/", player_port());
        EXPECT_NE(client.get(base).body.find(key), std::string::npos);
        EXPECT_EQ(client.get(base + "state").status, 403);
        EXPECT_EQ(client.get(base + "state?key=" + key).status, 200);

        {
            // A page's beacons carry it: the timeline, the log and stderr keep none of it.
            SimulatedPage page(env.state_dir(), PagePlan{});
            const auto said = env.run({"say", "Hello there", "--out", "k.mp3", "--play", "--confirm"});
            ASSERT_EQ(said.status, 0) << said.err;
        }
        EXPECT_EQ(test::read_text(env.state_dir() / "events.jsonl").find(key), std::string::npos);
        const auto ends = events("clip_end", drainer->pid());
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_NE(ends[0]["timeline"].get<std::string>().find("n=playing"), std::string::npos);
        EXPECT_EQ(ends[0]["timeline"].get<std::string>().find("key="), std::string::npos);

        ASSERT_EQ(::kill(drainer->pid(), SIGTERM), 0);
        ASSERT_EQ(drainer->wait_exit(), 0);
        EXPECT_EQ(drainer->err().find(key), std::string::npos);
        EXPECT_FALSE(fs::exists(key_file));  // gone with player.json
    }
    EXPECT_NE(keys[0], keys[1]);
}

TEST_F(Drainer, SeveralStartedTogetherLeaveExactlyOneAndItsPlayer) {
    for (int round = 0; round < 4; ++round) {
        std::vector<std::unique_ptr<BackgroundProcess>> started;
        for (int i = 0; i < 4; ++i) started.push_back(std::make_unique<BackgroundProcess>(env, std::vector<std::string>{"__drain"}));
        const auto running = [&] {
            std::vector<BackgroundProcess*> out;
            for (auto& p : started)
                if (!p->wait_exit(0ms).has_value()) out.push_back(p.get());
            return out;
        };
        // All but one give way at once: only the holder ever starts.
        ASSERT_TRUE(eventually([&] { return running().size() == 1; }, 15s)) << "round " << round;
        BackgroundProcess& survivor = *running().front();
        const std::string held = fmt::format("{}\n" PLIM_VERSION_LITERAL, survivor.pid());
        EXPECT_TRUE(eventually([&] { return holds_and_started(survivor.pid()); })) << "round " << round;
        std::size_t starts = 0;
        for (auto& p : started) {
            starts += events("drain_start", p->pid()).size();
            if (p.get() != &survivor) {
                EXPECT_EQ(events("drain_skip", p->pid()).size(), 1u) << "round " << round;
            }
        }
        EXPECT_EQ(starts, 1u) << "round " << round;
        // player.json names the survivor's own server.
        ASSERT_TRUE(eventually([&] { return fs::exists(env.state_dir() / "player.json"); })) << "round " << round;
        HttpClient client(std::nullopt, 5s);
        const auto key = test::read_text(env.state_dir() / "player.key");
        EXPECT_EQ(client.get(fmt::format("http://127.0.0.1:{}/state?key={}", player_port(), key)).status, 200)
            << "round " << round;
        std::this_thread::sleep_for(1500ms);  // past the survivor's next lock checks: it stays
        EXPECT_EQ(running().size(), 1u) << "round " << round;
        EXPECT_EQ(lock_text(), held) << "round " << round;
        survivor.kill();
        fs::remove(lock);
        fs::remove(env.state_dir() / "player.json");
        fs::remove(env.state_dir() / "player.key");
    }
}

}  // namespace
}  // namespace plim
