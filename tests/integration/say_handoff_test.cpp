// The tail of `say --play`: the "only QUEUED" advice and the warning when the
// live player's page has gone quiet. A fake stands in for the player's /state;
// a lock naming a live process of this version keeps any drainer from starting.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "fakes/fake_service.hpp"
#include "support/background_process.hpp"
#include "support/test_env.hpp"
#include "base/version.hpp"

namespace plim::test {
namespace {

namespace fs = std::filesystem;

const std::string QUEUED_ONLY =
    "# hint: --play only QUEUED this clip — it does NOT confirm the human heard it. Add\n"
    "#       `--confirm` to BLOCK until playback is verified (do this for hands-free/driving),\n"
    "#       or run `plim-tts logs`. Never tell the human it played unless it's confirmed.\n";

std::string offline_lines(int seconds) {
    return fmt::format(
        "⚠ AUDIENCE OFFLINE: no player page has polled for {}s — the listener's device is likely\n"
        "  locked/disconnected. Your clip is BUFFERED (up to 10 min, 3 retries) and will play on\n"
        "  reconnect — it has NOT played yet. Use `--confirm` to block until heard, poll\n"
        "  `plim-tts check <clip>`, or run `plim-tts reopen` to re-offer the player tab.\n",
        seconds);
}

TEST(SayHandoff, WarnsOnlyWhenTheLivePlayersPageHasGoneQuiet) {
    FakeService speech;
    FakeService player;
    struct Case {
        const char* what;
        std::optional<std::string> state;  // the /state body; nothing: player.json names a dead port
        bool hints;
        std::string tail;                  // what stderr ends with
        bool asks_player;
    };
    const Case cases[] = {
        {"silent 12.999 s", R"({"dur_ms":0,"poll_age_ms":12999})", true, QUEUED_ONLY + offline_lines(12), true},
        {"silent exactly 4 s", R"({"poll_age_ms":4000})", true, QUEUED_ONLY, true},
        {"silent 4.001 s", R"({"poll_age_ms":4001})", true, QUEUED_ONLY + offline_lines(4), true},
        {"never polled", R"({"poll_age_ms":999999999})", true, QUEUED_ONLY + offline_lines(999999), true},
        {"age not an integer", R"({"poll_age_ms":"12999"})", true, QUEUED_ONLY, true},
        {"not JSON", "busy", true, QUEUED_ONLY, true},
        {"stale player.json", std::nullopt, true, QUEUED_ONLY, false},
        {"hints off: no lines, no check", R"({"poll_age_ms":12999})", false, "", false},
    };
    for (const auto& c : cases) {
        TestEnv env;
        env.set("PLIM_TTS_API", speech.url());
        speech.script("POST /tts/say", {{200, {{"Content-Type", "audio/mpeg"}}, "ID3" + std::string(700, 1), {}}});
        const IdleDrainer holder(env);  // a running drainer: the clip is only queued
        write_text(env.state_dir() / "drainer.lock", fmt::format("{}\n" PLIM_VERSION_LITERAL, holder.pid()));
        if (!c.hints) env.set("PLIM_TTS_NO_HINTS", "");
        const std::size_t asked_before = player.requests_to("GET /state").size();
        std::uint16_t port = player.port();
        if (c.state) {
            player.script("GET /state", {{200, {{"Content-Type", "application/json"}}, *c.state, {}}});
        } else {
            FakeService gone;  // a port that was ours a moment ago and is closed now
            port = gone.port();
        }
        write_text(env.state_dir() / "player.json", fmt::format(R"({{"port":{}}})", port));

        const auto r = env.run({"say", "Hi", "--out", "r.mp3", "--play", "--thread", "t"});
        EXPECT_EQ(r.status, 0) << c.what << r.err;
        ASSERT_GE(r.err.size(), c.tail.size()) << c.what;
        EXPECT_EQ(r.err.substr(r.err.size() - c.tail.size()), c.tail) << c.what << "\n" << r.err;
        if (!c.hints) {
            EXPECT_EQ(r.err, "") << c.what;
        }
        EXPECT_EQ(player.requests_to("GET /state").size() - asked_before, c.asks_player ? 1u : 0u) << c.what;
    }
}

TEST(SayHandoff, AnOutFileCalledLastIsTheClipQueued) {
    FakeService speech;
    TestEnv env;
    env.set("PLIM_TTS_API", speech.url());
    speech.script("POST /tts/say", {{200, {{"Content-Type", "audio/mpeg"}}, "ID3" + std::string(700, 1), {}}});
    const IdleDrainer holder(env);
    write_text(env.state_dir() / "drainer.lock", fmt::format("{}\n" PLIM_VERSION_LITERAL, holder.pid()));
    // Not the newest history clip, which "last" names for `play`.
    const auto r = env.run({"say", "Hi", "--out", "last", "--play", "--history", "--thread", "t"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("# ACCEPTED \"last\" — next up in the shared player.\n"), std::string::npos) << r.err;
    const auto queued = fs::directory_iterator(env.state_dir() / "queue")->path();
    EXPECT_NE(read_text(queued).find(R"("name":"last")"), std::string::npos) << read_text(queued);
}

// No surface tool on PATH: the waiting command hears of it within seconds,
// with the program named and what to do, and keeps waiting.
TEST(SayHandoff, AConfirmationWaitSaysWhyTheListenerCannotBeReached) {
    FakeService speech;
    TestEnv env;
    env.set("PLIM_TTS_API", speech.url());
    speech.script("POST /tts/say", {{200, {{"Content-Type", "audio/mpeg"}}, "ID3" + std::string(700, 1), {}}});
    // Our own drainer, so the test ends it by its pid; plim-cli is nowhere on PATH.
    BackgroundProcess drainer(env, {"__drain"});
    BackgroundProcess say(env, {"say", "Hi", "--out", "r.mp3", "--play", "--confirm"});
    const std::string told = "! the player cannot reach the listener: it could not open the wendral surface "
                             "(plim-cli not found on PATH)\n";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (say.err().find(told) == std::string::npos && std::chrono::steady_clock::now() < until)
        ::usleep(100'000);
    const std::string err = say.err();
    ASSERT_NE(err.find(told), std::string::npos) << err;
    const std::string hint_start =
        "# hint: nobody hears this clip until a player page is open. Queue it with `--surface kite`,\n"
        "#       or open http://127.0.0.1:";
    EXPECT_NE(err.find(told + hint_start), std::string::npos) << err;
    EXPECT_NE(err.find("/ in a browser. Still waiting for it.\n"), std::string::npos) << err;
    // Said once, however often the drainer tries again; and the wait goes on.
    EXPECT_EQ(err.find(told), err.rfind(told));
    EXPECT_FALSE(say.wait_exit(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace plim::test
