// status, control and reopen as agents run them, against hand-written state
// directories, a player server in this process (on 127.0.0.1), a real drainer
// (ended by its pid) and the fake plim-cli.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "base/access_key.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "fakes/fake_tools.hpp"
#include "fakes/raw_service.hpp"
#include "player/player_server.hpp"
#include "queue/entry_claim.hpp"
#include "queue/queue.hpp"
#include "support/background_process.hpp"
#include "support/test_env.hpp"
#include "surfaces/surfaces.hpp"
#include "surfaces/workspace_tools.hpp"
#include "base/version.hpp"

namespace plim::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* NO_PID = "4294967295";  // a valid lock pid no process can have


// The hint block `status` prints after its lines when no entry waits; tests compare whole outputs
// against it, so any change to the command's wording must be copied here word for word.
const std::string EMPTY_QUEUE_HINTS =
    "# hint: queue is empty — a new `say ... --play` starts within ~1s. To VERIFY a clip you already\n"
    "#       sent was heard: `plim-tts check <clip.mp3>` (PLAYED = heard; FAILED = re-queue it), or\n"
    "#       use `say ... --play --confirm` next time to block until the human actually hears it.\n";
// Printed when at least one entry waits; NO_DRAINER_HINTS follows it only when the lock names no
// live process, as in the out-of-order queue test.
const std::string WAITING_HINTS =
    "# hint: clips play oldest-first in one shared player. Your `say --play` already appended and\n"
    "#       returned — you don't block others. Poll `plim-tts status` to watch it drain, verify\n"
    "#       YOURS with `plim-tts check <clip.mp3>`, or use `--confirm` to block until it's heard.\n";
const std::string NO_DRAINER_HINTS =
    "# hint: clips are waiting but NO drainer is alive — run any `say --play` (or `plim-tts play\n"
    "#       <file>`) to start one; it will drain this whole queue in order.\n";
// Printed after a successful `control` unless PLIM_TTS_NO_HINTS is set; the tests set it to an
// empty value, so its presence alone turns hints off.
const std::string CONTROL_HINTS =
    "# hint: this only queues the command — the page runs it on its next poll (<1s). See the\n"
    "#       result with `plim-tts status` (live position) or `plim-tts logs` (event beacons).\n";

// Reads events.jsonl as one JSON record per '\n'-ended line, in the order written; a missing file
// gives an empty vector, which is how tests assert that a command logged nothing.
std::vector<Json> events(const TestEnv& env) {
    std::vector<Json> out;
    const auto text = fs::exists(env.state_dir() / "events.jsonl") ? read_text(env.state_dir() / "events.jsonl") : "";
    std::size_t at = 0;
    while (at < text.size()) {
        const auto nl = text.find('\n', at);
        // The length `nl - at` takes the line without its newline, and the next search starts just
        // past it.
        out.push_back(Json::parse(text.substr(at, nl - at)));
        at = nl + 1;
    }
    return out;
}

// Writes the two files a drainer publishes, so commands find a player at `port` with no drainer
// running; callers with no LivePlayer leave the key at its default.
void write_player_json(const TestEnv& env, std::uint16_t port, const std::string& key = "") {
    write_text(env.state_dir() / "player.json", fmt::format("{{\"port\":{}}}", port));
    write_text(env.state_dir() / "player.key", key);
}

// A player server in this process, as the drainer runs it.
struct LivePlayer {
    // Shared with the server, so a test can load a clip or move its position straight on this
    // object and the next request sees it.
    std::shared_ptr<PlayerState> state = std::make_shared<PlayerState>();
    // A fresh key per instance; the same value goes into the page and the server, and tests hand
    // it to write_player_json so commands can reach this server.
    const std::string key = make_access_key();
    // Declared after `state` and `key` because members are built in declaration order and the
    // server takes both.
    PlayerServer server{state, build_page_text("<html>player</html>", key), key};
    // Started in the constructor so `server.port()` is already valid when a test reads it.
    LivePlayer() { server.start(); }
};

// A loopback server answering every request with one fixed reply.
struct FixedServer {
    HttpServer server;
    // Starts at once with default options, so `server.port()` is usable right after construction.
    explicit FixedServer(HttpHandler handler) : server(HttpServerOptions{}, std::move(handler)) { server.start(); }
};

// A port nothing listens on: one the OS just gave out and took back.
std::uint16_t closed_port() {
    // The handler never runs; only the port the OS assigned matters.
    FixedServer s([](const HttpRequest&) { return HttpReply::text(200, "text/plain", ""); });
    const auto port = s.server.port();
    // Stopping releases the port, so a later connect to it is refused and the port stands in for a
    // player that has gone.
    s.server.stop();
    return port;
}

// ---- terminal safety -------------------------------------------------------

// Names and labels come from other threads and from files: escape sequences in
// them reach the terminal escaped, while the files keep them as they are.
TEST(Terminal, ControlCharactersInNamesAndLabelsAreShownEscaped) {
    TestEnv env;
    // Its pid goes into the lock, so commands see a live drainer and `play` appends to the queue
    // instead of starting one.
    const IdleDrainer holder(env);  // a running drainer: `play` only queues
    // The lock is the pid, a newline, then the version string.
    write_text(env.state_dir() / "drainer.lock", fmt::format("{}\n" PLIM_VERSION_LITERAL, holder.pid()));
    LivePlayer player;
    CurrentClip now;
    now.id = 1;
    // An OSC title sequence ended by BEL, set as the loaded clip's name so `status` must show it.
    now.name = "\x1b]0;owned\x07now.mp3";
    load_clip(*player.state, now);
    write_player_json(env, player.server.port(), player.key);
    const fs::path queue = env.state_dir() / "queue";
    write_text(queue / "00000000000000000001-0000001.json",
               R"({"label":"\u001b[2J\u001b[H","mp3":"/s/clips/x.mp3","name":"a\u001b[31m.mp3"})");
    const std::string played = "b\x1b[2J\u0085.mp3";  // ESC and the C1 "next line"
    // The file must exist in the working directory for `play` to take it.
    write_text(env.cwd / played, "ID3 audio");

    // Each case names the command, which stream the line must appear on, and a substring that must
    // appear there.
    struct Case {
        std::vector<std::string> args;
        bool on_stdout;
        std::string line;
    };
    const Case cases[] = {
        {{"status"}, true, "  ▶ now playing \"\\u001b]0;owned\\u0007now.mp3\" on :"},
        {{"status"}, true, "  0. a\\u001b[31m.mp3  [\\u001b[2J\\u001b[H]  (next up)\n"},
        {{"check", "a\x1b[31m.mp3"}, true, "… QUEUED — \"a\\u001b[31m.mp3\" is next up in the shared player;"},
        {{"check", "a\x1b[31m.mp3"}, true, "# hint: not done yet. Poll `plim-tts check a\\u001b[31m.mp3` again"},
        {{"check", "c\x1b[2J.mp3"}, true, "? UNKNOWN — no record of \"c\\u001b[2J.mp3\". Did you"},
        {{"play", played}, false, "# ACCEPTED \"b\\u001b[2J\\u0085.mp3\" — position 2 in the shared player"},
        {{"play", played}, false, "# to KNOW it played: `plim-tts check b\\u001b[2J\\u0085.mp3` (non-blocking"},
        {{"control", "pa\x1b[2Juse"}, false, "error: ACTION: invalid value 'pa\\u001b[2Juse': expected one of"},
    };
    // Each command runs separately; besides its expected line, neither stream may hold a raw ESC
    // byte.
    for (const auto& c : cases) {
        const auto r = env.run(c.args);
        const std::string& shown = c.on_stdout ? r.out : r.err;
        EXPECT_NE(shown.find(c.line), std::string::npos) << c.args[0] << ":\n" << shown;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << c.args[0] << ": " << r.out;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << c.args[0] << ": " << r.err;
    }
    // What `play` stored keeps the name as it is.
    bool stored = false;
    // Only `.json` files count as entries; at least one must carry the raw name, proving escaping
    // is applied to output alone.
    for (const auto& entry : fs::directory_iterator(queue))
        if (entry.path().extension() == ".json")
            stored |= parse_json(read_text(entry.path())).value()["name"] == played;
    EXPECT_TRUE(stored);
}

// ---- status ----------------------------------------------------------------

TEST(Status, EmptyStateDirectory) {
    TestEnv env;
    const auto r = env.run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "=== plim-tts shared player status ===\n"
              "  player/drainer: idle (next clip will start one)\n"
              "  (idle — no clip playing)\n"
              "  queue: 0 clip(s) waiting\n" +
                  EMPTY_QUEUE_HINTS);
    // A missing state directory is read as empty rather than created.
    EXPECT_FALSE(fs::exists(env.state_dir()));  // looking creates nothing

    // Without HOME there is no state directory to look in, so `status` fails with exit code 1
    // instead of reporting idle.
    env.unset("HOME");
    const auto no_home = env.run({"status"});
    EXPECT_EQ(no_home.status, 1);
    EXPECT_EQ(no_home.err, "Error: no $HOME\n");
}

TEST(Status, ListsWaitingEntriesOldestFirstWithoutADrainer) {
    TestEnv env;
    const auto queue = env.state_dir() / "queue";
    // Written out of order: file names decide.
    write_text(queue / "00000001733904121400-0000043.json",
               R"({"label":"thread-b","meta":"","mp3":"/s/clips/x.mp3","name":"notes.mp3","snapshot":true,"words":[]})");
    write_text(queue / "00000001733904121337-0041234.json",
               R"({"label":"","meta":"","mp3":"/s/clips/y.mp3","name":"reply.mp3","snapshot":true,"words":[]})");
    write_text(queue / ".00000001733904121500-0000099.tmp", "{}");  // still being written: invisible
    // Neither a dot-prefixed `.tmp` file nor a non-`.json` file is counted, which is why the total
    // below is 2.
    write_text(queue / "README.txt", "not an entry");
    write_text(env.state_dir() / "drainer.lock", std::string(NO_PID) + "\n" PLIM_VERSION_LITERAL);  // its process is gone
    // The port is closed, so the player lookup fails and `status` shows the idle line rather than
    // an error.
    write_player_json(env, closed_port());  // a stale player.json from that drainer

    auto r = env.run({"status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "=== plim-tts shared player status ===\n"
              "  player/drainer: idle (next clip will start one)\n"
              "  (idle — no clip playing)\n"
              "  queue: 2 clip(s) waiting\n"
              "  0. reply.mp3  (next up)\n"
              "  1. notes.mp3  [thread-b]  (waiting #1)\n" +
                  WAITING_HINTS + NO_DRAINER_HINTS);

    // Entries that say less: the name the drainer plays them under (the mp3's
    // last component, "clip" when it has none), and "?" for one it would not
    // play at all (no string mp3).
    fs::remove_all(queue);
    // A non-string label is left out rather than shown; a non-string name falls back to the mp3's
    // last component; an array or cut-off JSON gives "?" yet still counts and keeps its place.
    const std::pair<std::string, std::string> entries[] = {
        {R"({"mp3":"/home/u/work/take two.mp3","label":7})", "  0. take two.mp3  (next up)\n"},
        {R"({"name":42,"mp3":"/"})", "  1. clip  (waiting #1)\n"},
        {R"({"name":"a.mp3","label":"é"})", "  2. ?  (waiting #2)\n"},
        {R"(["not","an","object"])", "  3. ?  (waiting #3)\n"},
        {"{\"name\":\"cut sh", "  4. ?  (waiting #4)\n"},
    };
    std::string listed;
    for (std::size_t i = 0; i < std::size(entries); ++i) {
        // The zero-padded 20-digit index makes the file names sort in array order, 0 through 4.
        write_text(queue / fmt::format("{:020}-0000001.json", i), entries[i].first);
        listed += entries[i].second;
    }
    r = env.run({"status"});
    // Searched for rather than compared whole, because the stale lock is still in place and
    // NO_DRAINER_HINTS follows.
    EXPECT_NE(r.out.find("  queue: 5 clip(s) waiting\n" + listed + WAITING_HINTS), std::string::npos) << r.out;
}

TEST(Status, ShowsTheLiveDrainerAndWhatItPlays) {
    TestEnv env;
    LivePlayer player;
    CurrentClip clip;
    clip.id = 3;
    clip.name = "say \"hi\".mp3";  // /state turns its quotes into apostrophes
    load_clip(*player.state, clip);
    // Milliseconds are shown as seconds with trailing zeros dropped: 1200 gives "1.2s" and 3340
    // gives "3.34s".
    player.state->last_ms = 1200;
    player.state->dur_ms = 3340;
    write_player_json(env, player.server.port(), player.key);
    // The lock names a running drainer; its version is shown, not compared.
    const IdleDrainer holder(env);
    // Leading spaces, the CR and the padding round the version are all trimmed, so the line reads
    // "pid N, v1.9.10".
    write_text(env.state_dir() / "drainer.lock", fmt::format(" {}\r\n 1.9.10 \n", holder.pid()));

    const auto r = env.run({"status"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, fmt::format("=== plim-tts shared player status ===\n"
                                 "  player/drainer: ACTIVE (pid {}, v1.9.10)\n"
                                 "  ▶ now playing \"say 'hi'.mp3\" on :{} — 1.2s / 3.34s\n"
                                 "  queue: 0 clip(s) waiting\n",
                                 holder.pid(), player.server.port()) +
                         EMPTY_QUEUE_HINTS);
    // The JSON form has its keys in sorted order, gives `hold` as null and the same position in
    // seconds as a number: 1.2 and 3.34.
    EXPECT_EQ(env.run({"status", "--json"}).out,
              fmt::format(R"({{"drainer":{{"pid":{},"version":"1.9.10"}},"hold":null,"now_playing":{{"clip":"say 'hi'.mp3",)"
                          R"("duration_s":3.34,"paused":false,"port":{},"position_s":1.2}},"queue":[]}})" "\n",
                          holder.pid(), player.server.port()));

    // Its verdict decided, the clip stays loaded until the next one, but
    // nothing plays any more.
    player.state->decided_id = 3;
    EXPECT_NE(env.run({"status"}).out.find("ACTIVE (pid " + std::to_string(holder.pid()) +
                                           ", v1.9.10)\n  (idle — no clip playing)\n  queue: 0"),
              std::string::npos);
    EXPECT_EQ(env.run({"status", "--json"}).out,
              fmt::format(R"({{"drainer":{{"pid":{},"version":"1.9.10"}},"hold":null,"now_playing":{{"clip":null,)"
                          R"("duration_s":0.0,"paused":false,"port":{},"position_s":0.0}},"queue":[]}})" "\n",
                          holder.pid(), player.server.port()));
}

// The clip the drainer holds is the one playing: shown as such (paused here),
// neither listed nor counted as waiting; every entry keeps its place in the
// queue as its position, the number `check --json` gives too.
TEST(Status, TellsThePlayingClipFromThoseWaitingWithCheckPositions) {
    TestEnv env;
    LivePlayer player;
    CurrentClip now;
    now.id = 1;
    now.name = "long.mp3";
    load_clip(*player.state, now);
    player.state->last_ms = 6000;
    player.state->dur_ms = 20000;
    // A paused player gets the ⏸ line; 6000 and 20000 ms show as "6s / 20s", with no decimals when
    // they are whole.
    player.state->paused = true;
    write_player_json(env, player.server.port(), player.key);
    const IdleDrainer holder(env);
    write_text(env.state_dir() / "drainer.lock", fmt::format("{}\n" PLIM_VERSION_LITERAL, holder.pid()));

    // Two clips of one name from different places.
    const std::string one = clip_source(env.cwd / "one" / "reply.mp3");
    const std::string two = clip_source(env.cwd / "two" / "reply.mp3");
    const fs::path queue = env.state_dir() / "queue";
    const fs::path front = queue / "00000000000000000001-0000001.json";
    // The front entry matches the loaded clip's name; snapshot entries carry a `src`, which is the
    // path status and check report.
    write_text(front, R"({"mp3":"/s/clips/1.mp3","name":"long.mp3","snapshot":true,"src":"/w/long.mp3"})");
    write_text(queue / "00000000000000000002-0000001.json",
               fmt::format(R"({{"mp3":"/s/clips/2.mp3","name":"reply.mp3","snapshot":true,"src":"{}"}})", one));
    write_text(queue / "00000000000000000003-0000001.json",
               fmt::format(R"({{"label":"thread-b","mp3":"{}","name":"reply.mp3"}})", two));  // its own file: the place
    const std::string active = fmt::format("  player/drainer: ACTIVE (pid {}, v" PLIM_VERSION_LITERAL ")\n", holder.pid());
    const auto port = player.server.port();

    // Claiming the front file as the drainer does makes status treat it as the playing clip: it is
    // left out of the count, and the others keep positions 1 and 2 rather than being renumbered.
    std::optional<EntryClaim> playing(std::in_place, front, false);  // as the drainer holds the clip it plays
    ASSERT_EQ(playing->outcome(), EntryClaim::Outcome::claimed);
    auto r = env.run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "=== plim-tts shared player status ===\n" + active +
                         fmt::format("  ⏸ paused \"long.mp3\" on :{} — 6s / 20s\n", port) +
                         "  queue: 2 clip(s) waiting\n"
                         "  1. reply.mp3  (waiting #1)\n"
                         "  2. reply.mp3  [thread-b]  (waiting #2)\n" +
                         WAITING_HINTS);
    EXPECT_EQ(env.run({"status", "--json"}).out,
              fmt::format(R"({{"drainer":{{"pid":{},"version":")" PLIM_VERSION_LITERAL R"("}},)"
                          R"("hold":null,"now_playing":{{"clip":"long.mp3","duration_s":20.0,"paused":true,"port":{},"position_s":6.0}},)"
                          R"("queue":[{{"label":null,"name":"reply.mp3","path":"{}","position":1}},)"
                          R"({{"label":"thread-b","name":"reply.mp3","path":"{}","position":2}}]}})" "\n",
                          holder.pid(), port, one, two));
    // `check` by bare name finds the playing clip at position 0; checking by full source path
    // separates the two reply.mp3 entries.
    const std::pair<std::string, std::string> checked[] = {
        {"long.mp3", R"("queue_position":0,"reached_s":null,"state":"playing")"},
        {one, R"("queue_position":1,"reached_s":null,"state":"queued")"},
        {two, R"("queue_position":2,"reached_s":null,"state":"queued")"},
    };
    for (const auto& [clip, fields] : checked) {
        const auto c = env.run({"check", clip, "--json"});
        EXPECT_NE(c.out.find(fields), std::string::npos) << clip << "\n" << c.out;
    }

    // Not yet taken up (the drainer waits for a listener, or there is none):
    // the front clip waits too, next up, at the same position.
    playing.reset();
    player.state->paused = false;
    r = env.run({"status"});
    EXPECT_NE(r.out.find(fmt::format("  ▶ now playing \"long.mp3\" on :{} — 6s / 20s\n", port) +
                         "  queue: 3 clip(s) waiting\n"
                         "  0. long.mp3  (next up)\n"
                         "  1. reply.mp3  (waiting #1)\n"),
              std::string::npos)
        << r.out;
    // In JSON the unclaimed front entry reports its `src` as its path.
    EXPECT_NE(env.run({"status", "--json"}).out.find(R"("paused":false,)" + fmt::format(R"("port":{},)", port) +
                                                   R"("position_s":6.0},"queue":[{"label":null,"name":"long.mp3",)"
                                                   R"("path":"/w/long.mp3","position":0},)"),
              std::string::npos);
}

// Each case uses a fresh state directory and a server that answers every request with status 500,
// showing that the code is not checked.
TEST(Status, PlayerAnswersThatAreNotUsableLeaveTheIdleLine) {
    struct Case {
        const char* name;
        int delay_ms;
        std::string body;
        std::string line;
    } cases[] = {
        {"not JSON", 0, "<html>", "  (idle — no clip playing)"},
        // The status code is not examined, and a body that is no object has no fields.
        {"JSON array", 0, "[1,2]", "  ▶ now playing on :{} — 0s / 0s"},
        {"odd fields", 0, R"({"clip":"","last_ms":"9","dur_ms":1e21})",
         "  ▶ now playing on :{} — 0s / 1000000000000000000s"},
        // Slower than the request's limit: the player counts as not answering.
        {"too slow", 2500, R"({"clip":"late.mp3","last_ms":1,"dur_ms":2})", "  (idle — no clip playing)"},
    };
    for (const auto& c : cases) {
        TestEnv env;
        FixedServer server([&c](const HttpRequest&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
            return HttpReply::text(500, "application/json", c.body);
        });
        write_player_json(env, server.server.port());
        const auto r = env.run({"status"});
        EXPECT_EQ(r.status, 0);
        // fmt::runtime is needed because the pattern is not a compile-time string; lines without
        // "{}" simply ignore the port argument.
        EXPECT_NE(r.out.find(fmt::format(fmt::runtime(c.line), server.server.port()) + "\n  queue: 0"), std::string::npos)
            << c.name << "\n" << r.out;
    }
}

TEST(Status, SeesARealDrainer) {
    TestEnv env;
    FakeTools tools;
    // The fake plim-cli answers the workspace query with an empty JSON array and exit code 0.
    tools.script({{"plim-cli", {"wendral", "workspace", "get"}, "[]", "", 0, std::nullopt, 0}});
    tools.install(env);
    // Runs the hidden drain command in the background, as a real drainer process.
    BackgroundProcess drainer(env, {"__drain", "--surface", "wendral"});
    // It is up once it has published its port.
    const auto info = env.state_dir() / "player.json";
    // Polls up to 200 × 50 ms, about 10 s, for both the published port and the lock.
    for (int i = 0; i < 200 && !(fs::exists(info) && fs::exists(env.state_dir() / "drainer.lock")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(info)) << drainer.err();
    const auto port = Json::parse(read_text(info))["port"].get<int>();

    const auto r = env.run({"status"});
    const auto j = env.run({"status", "--json"});
    // Ended as soon as both runs have returned; the checks below use only their captured output
    // and the pid.
    drainer.kill();
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(j.out.find(fmt::format(R"("now_playing":{{"clip":null,"duration_s":0.0,"paused":false,"port":{},"position_s":0.0}})", port)),
              std::string::npos)
        << j.out;
    // No clip loaded yet: the player answers, and plays nothing.
    EXPECT_NE(r.out.find(fmt::format("  player/drainer: ACTIVE (pid {}, v" PLIM_VERSION_LITERAL ")\n"
                                     "  (idle — no clip playing)\n",
                                     drainer.pid())),
              std::string::npos)
        << r.out;
}

// ---- control ---------------------------------------------------------------

TEST(Control, WithoutAPlayer) {
    TestEnv env;
    auto r = env.run({"control", "replay"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: no live player (run `plim-tts play …` or `say --play` first)\n");
    // Failing to find a player writes no event.
    EXPECT_TRUE(events(env).empty());

    // A player.json from a drainer that has gone: no response, no event.
    const auto port = closed_port();
    write_player_json(env, port);
    r = env.run({"control", "pause"});
    EXPECT_EQ(r.status, 1);
    const std::string head = fmt::format("Error: player not reachable on :{} (", port);
    EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
    EXPECT_TRUE(r.err.ends_with(") — it may have closed\n")) << r.err;
    EXPECT_TRUE(events(env).empty());

    // Without a home there is no player to find.
    env.unset("HOME");
    r = env.run({"control", "pause"});
    EXPECT_EQ(r.err, "Error: no live player (run `plim-tts play …` or `say --play` first)\n");
}

TEST(Control, AnErrorStatusIsLoggedAndFails) {
    TestEnv env;
    FixedServer server([](const HttpRequest&) { return HttpReply::text(404, "text/plain", "not found"); });
    write_player_json(env, server.server.port());
    // A reply with an error status fails the command with exit code 1, yet unlike an unreachable
    // player it is logged, with `ok` false.
    const auto r = env.run({"control", "replay"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: player returned HTTP 404 Not Found\n");
    const auto log = events(env);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["kind"], "control");
    EXPECT_EQ(log[0]["action"], "replay");
    EXPECT_EQ(log[0]["port"], server.server.port());
    EXPECT_EQ(log[0]["ok"], false);
}

// player.json may name any server (a stale file, a port taken over since):
// whatever it streams, `control` and `status` read a small part of it and go on.
TEST(Control, AStreamingReplyIsReadOnlyToItsCap) {
    TestEnv env;
    // 256 << 20 bytes is 256 MiB of body streamed after the reply head.
    const std::size_t size = 256 << 20;
    RawService server({cut_answer(200, "", size)});
    server.stream_after_answer(size);
    // The port is the part of the service URL after its last ':'.
    const auto port = static_cast<std::uint16_t>(std::stoi(server.url().substr(server.url().rfind(':') + 1)));
    write_player_json(env, port);
    // Set, even to an empty value, it suppresses the hints, so the output is exactly the one
    // "sent" line.
    env.set("PLIM_TTS_NO_HINTS", "");

    auto r = env.run({"control", "pause"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, fmt::format("→ sent 'pause' to live player on :{}\n", port));
    r = env.run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    // A body that cannot be used as status JSON leaves the idle line, and the command still exits
    // with 0.
    EXPECT_NE(r.out.find("  (idle — no clip playing)\n"), std::string::npos) << r.out;

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Read whole, the reply alone would be four times this.
    const long peak = peak_rss_kb_of([&] {
        env.run({"control", "pause"});
        env.run({"status"});
    });
    EXPECT_GT(peak, 0);
    // 64 * 1024 kB is 64 MiB, a quarter of the streamed body.
    EXPECT_LT(peak, 64 * 1024) << "peak resident set in kB";
#endif
}

TEST(Control, SendsTheActionToTheLivePlayer) {
    TestEnv env;
    LivePlayer player;
    const auto port = player.server.port();
    write_player_json(env, port, player.key);
    struct Case {
        std::string action;
        std::string arrives;  // the command text the player stores, undecoded
        bool hints;
        // Left empty in every case here, so the terminal shows the action exactly as typed.
        std::optional<std::string> shown = {};  // on the terminal, when not as typed
    } cases[] = {
        {"replay", "replay", true},
        {"PAUSE", "PAUSE", false},  // the page compares without regard to case
        {"Toggle", "Toggle", true},
        {"play", "play", false},
    };
    // The player's sequence number goes up by one per accepted command, so after the n-th case it
    // must equal n.
    std::uint64_t seq = 0;
    for (const auto& c : cases) {
        // Alternates between printing the hints and suppressing them, so both forms of the output
        // are checked.
        if (c.hints) env.unset("PLIM_TTS_NO_HINTS");
        else env.set("PLIM_TTS_NO_HINTS", "");
        const auto r = env.run({"control", c.action});
        EXPECT_EQ(r.status, 0) << c.action << ": " << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, fmt::format("→ sent '{}' to live player on :{}\n", c.shown.value_or(c.action), port) +
                             (c.hints ? CONTROL_HINTS : ""));
        // The player stores the text as sent, case kept, for the page to compare.
        EXPECT_EQ(player.state->command(), c.arrives);
        EXPECT_EQ(player.state->seq.load(), ++seq);
    }
    const auto log = events(env);
    // One event per command, in order, each logged as typed with `ok` true.
    ASSERT_EQ(log.size(), std::size(cases));
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_EQ(log[i]["kind"], "control");
        EXPECT_EQ(log[i]["action"], cases[i].action);  // logged as typed
        EXPECT_EQ(log[i]["port"], port);
        EXPECT_EQ(log[i]["ok"], true);
    }
}

TEST(Control, RefusesWhatThePageWouldIgnoreBeforeSendingIt) {
    TestEnv env;
    LivePlayer player;
    // No key is written, yet refusal must still happen: the action is validated before any
    // request.
    write_player_json(env, player.server.port());
    // An empty action, a trailing space and an unknown word are all rejected; a tab is shown as
    // `\t` in the message while é stays as typed.
    for (const std::string action : {"bogus", "", "replay ", "stop", "say hi#x\té"}) {
        const auto r = env.run({"control", action});
        // Exit code 2 with the argument-parser usage text, unlike the exit code 1 for runtime
        // errors.
        EXPECT_EQ(r.status, 2) << action;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, fmt::format("error: ACTION: invalid value '{}': expected one of replay, play, pause, toggle, skip\n\n"
                                     "Usage: plim-tts control [OPTIONS] <ACTION>\n\nFor more information, try '--help'.\n",
                                     action == "say hi#x\té" ? "say hi#x\\té" : action));
    }
    EXPECT_EQ(player.state->seq.load(), 0u);  // nothing reached the player
    EXPECT_TRUE(events(env).empty());         // nor the log
}

// ---- reopen ----------------------------------------------------------------

const std::string WORKSPACE = R"({"focusedPanelId":"p1","root":[{"type":"leaf","id":"p1","tabs":[]}]})";

// Each test gets fresh state and a fake plim-cli installed before it runs; cli_calls keeps only
// the argv of each recorded call, in order.
class Reopen : public ::testing::Test {
protected:
    TestEnv env;
    FakeTools tools;
    void SetUp() override { tools.install(env); }
    std::vector<std::vector<std::string>> cli_calls() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : tools.calls()) out.push_back(c.argv);
        return out;
    }
};

TEST_F(Reopen, WithoutAPlayerStillHandsOverTheEditorEnvironment) {
    // The proxy template is stored in env.json before the missing player makes the command fail.
    env.set("VSCODE_PROXY_URI", "https://ws.example/proxy/{{port}}/");
    const auto r = env.run({"reopen"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: no live player (run `say --play` first — it spawns one)\n");
    EXPECT_EQ(read_text(env.state_dir() / "env.json"), R"({"VSCODE_PROXY_URI":"https://ws.example/proxy/{{port}}/"})");
    // No CLI call is made and no event is written when there is no player.
    EXPECT_TRUE(tools.calls().empty());
    EXPECT_TRUE(events(env).empty());
}

TEST_F(Reopen, OffersTheWendralTabForTheLivePort) {
    // The scripted workspace has one leaf panel, p1, which is also the focused panel.
    tools.script({{"plim-cli", {"wendral", "workspace", "get"}, WORKSPACE, "", 0, std::nullopt, 0}});
    write_player_json(env, 40123);
    env.set("PLIM_TTS_SURFACE", "kite");  // the tab is the Wendral one whatever surface is chosen

    auto r = env.run({"reopen"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "→ re-offered the TTS Player tab (player on :40123)\n"
              "# hint: check the header LED — green = the page is polling again. Buffered clips resume\n"
              "#       automatically; verify with `plim-tts status` / `plim-tts check <clip>`.\n");
    // Three calls in order: read the workspace to find the panel, open or refresh the player page
    // in p1 at the loopback URL for the port, then set the tab's alert.
    const std::vector<std::vector<std::string>> expected = {
        {"wendral", "workspace", "get"},
        {"wendral", "webview", "open-or-refresh", "--name", "TTS Player", "--url", "http://127.0.0.1:40123/",
         "--panel-id", "p1", "--panel-type", PANEL_TYPE, "--display-icon", icon_data_url()},
        {"wendral", "alert", "set", "--name", "TTS Player"},
    };
    EXPECT_EQ(cli_calls(), expected);
    const auto log = events(env);
    ASSERT_EQ(log.size(), 1u);
    // Only a successful reopen logs `manual_reopen`, with the port.
    EXPECT_EQ(log[0]["kind"], "manual_reopen");
    EXPECT_EQ(log[0]["port"], 40123);

    // Behind the editor's proxy the page address is the proxied one.
    tools.clear_calls();
    // The `{{port}}` in the template is replaced by 40123; index 6 of the second call is the
    // `--url` value.
    env.set("VSCODE_PROXY_URI", "https://ws.example/proxy/{{port}}/");
    r = env.run({"reopen"});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(cli_calls().size(), 3u);
    EXPECT_EQ(cli_calls()[1][6], "https://ws.example/proxy/40123/");

    // Through the proxy the page is served only with its key, so the address carries it.
    write_text(env.state_dir() / "player.key", "0123456789abcdef0123456789abcdef");
    tools.clear_calls();
    r = env.run({"reopen"});
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(cli_calls().size(), 3u);
    EXPECT_EQ(cli_calls()[1][6], "https://ws.example/proxy/40123/?key=0123456789abcdef0123456789abcdef");
}

TEST_F(Reopen, ATabThatCannotBeOpenedFailsWithoutAnEvent) {
    // The workspace query exits with 0 but prints text that is not JSON, so no panel is found.
    tools.script({{"plim-cli", {"wendral", "workspace", "get"}, "Wendral is not running", "", 0, std::nullopt, 0}});
    write_player_json(env, 40123);
    const auto r = env.run({"reopen"});
    // Exit code 1 and no `manual_reopen` event, since no tab was offered.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: no panel found in workspace\n");
    EXPECT_TRUE(events(env).empty());
}

}  // namespace
}  // namespace plim::test
