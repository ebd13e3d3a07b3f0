// A whole drainer run in this process on a fake clock, so its two idle minutes
// pass at once: what it sets up at start, and how it leaves — the event, the
// surface closed or kept open, the lock released — against the fake
// plim-cli/plim-desktop.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/files.hpp"
#include "events/event_log.hpp"
#include "fakes/fake_tools.hpp"
#include "player/drain_loop.hpp"
#include "player/drainer.hpp"
#include "support/background_process.hpp"
#include "support/fake_clock.hpp"
#include "support/test_env.hpp"
#include "base/version.hpp"

namespace plim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// drain_player runs inside this test process, so HOME, PATH (the fake tools' bin directory first)
// and PLIM_FAKE_TOOLS_DIR are set in this process's own environment through ScopedEnv.
class DrainerExit : public ::testing::Test {
protected:
    test::TestEnv env;
    test::FakeTools tools;
    test::ScopedEnv scoped_env;

    void SetUp() override {
        // Clears these three variables from the outer environment so that only each case decides
        // them.
        for (const char* name : {"VSCODE_PROXY_URI", "PLIM_TTS_SURFACE", "PLIM_TTS_KEEP_OPEN"}) scoped_env.unset(name);
        scoped_env.set("HOME", env.home);
        scoped_env.set("PATH", test::FakeTools::bin_dir().string() + ":/usr/bin:/bin");
        scoped_env.set("PLIM_FAKE_TOOLS_DIR", tools.dir);
    }

    // Keeps the log records of kind `k`. Lines that parse_event_line rejects are skipped.
    std::vector<Json> events(std::string_view k) const {
        std::vector<Json> out;
        for (const auto& line : read_event_lines())
            if (auto rec = parse_event_line(line); rec && (*rec)["kind"] == k) out.push_back(*rec);
        return out;
    }
    // Flattens each recorded fake-tool call into one argv with the tool name first, so
    // made.back()[0] and [1] are the tool and its first argument.
    std::vector<std::vector<std::string>> calls() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& c : tools.calls()) {
            std::vector<std::string> argv{c.tool};
            argv.insert(argv.end(), c.argv.begin(), c.argv.end());
            out.push_back(argv);
        }
        return out;
    }
};

TEST_F(DrainerExit, IdleDrainerClosesItsSurfaceUnlessToldToKeepItOpen) {
    struct Case {
        const char* what;
        Surface surface;
        bool keep_open;
        std::optional<std::string> close_call;  // the tool and first argument that close the page
    };
    const Case cases[] = {
        {"wendral tab", Surface::Wendral, false, "plim-cli wendral"},
        {"kite window", Surface::Kite, false, "plim-desktop browser_close_window"},
        {"kept open", Surface::Wendral, true, std::nullopt},
    };
    const fs::path state = env.state_dir();
    for (const auto& c : cases) {
        // Each case starts with no lock, player.json, log or staged clips, and with no recorded
        // tool calls.
        fs::remove_all(state);
        tools.clear_calls();
        // setenv is used directly because the drainer reads this process's environment. An empty
        // value is enough for the kept-open case.
        if (c.keep_open) ::setenv("PLIM_TTS_KEEP_OPEN", "", 1);
        else ::unsetenv("PLIM_TTS_KEEP_OPEN");
        // A staged copy left two hours ago by a drainer that died.
        test::write_text(state / "clips" / "x.mp3", "old");
        // The file is back-dated two hours, and the test then checks that the run removed it.
        fs::last_write_time(state / "clips" / "x.mp3", fs::file_time_type::clock::now() - 2h);

        test::FakeClock clock;
        drain_player(c.surface, clock);

        // The bounds allow the run to stop anywhere from IDLE_CLOSE up to just under two
        // IDLE_STEPs past it.
        EXPECT_GE(clock.elapsed(), IDLE_CLOSE) << c.what;
        EXPECT_LT(clock.elapsed(), IDLE_CLOSE + 2 * IDLE_STEP) << c.what;
        const auto starts = events(kind::DRAIN_START);
        ASSERT_EQ(starts.size(), 1u) << c.what;
        EXPECT_EQ(starts[0]["surface"], surface_name(c.surface)) << c.what;
        const auto closes = events(kind::DRAIN_IDLE_CLOSE);
        ASSERT_EQ(closes.size(), 1u) << c.what;
        EXPECT_EQ(closes[0]["kept_open"], c.keep_open) << c.what;
        EXPECT_EQ(closes[0]["superseded"], false) << c.what;

        EXPECT_FALSE(fs::exists(state / "clips" / "x.mp3")) << c.what;
        // After an idle exit, player.json stays while the lock is gone.
        EXPECT_TRUE(fs::exists(state / "player.json")) << c.what;
        EXPECT_FALSE(fs::exists(state / "drainer.lock")) << c.what;  // released

        // The page was offered first; the last call closes it, or there is none.
        const auto made = calls();
        ASSERT_FALSE(made.empty()) << c.what;
        const std::string last = made.back()[0] + " " + made.back()[1];
        // Scans every call for any of the three close actions, so the kept-open case proves no
        // close happened at all, not merely that the last call was something else.
        const bool closed = std::any_of(made.begin(), made.end(), [](const auto& argv) {
            for (const auto& a : argv)
                if (a == "remove-tab" || a == "close-panel" || a == "browser_close_window") return true;
            return false;
        });
        EXPECT_EQ(closed, c.close_call.has_value()) << c.what;
        if (c.close_call) {
            EXPECT_EQ(last, *c.close_call) << c.what;
        }
    }
}

// A live drainer of this version holds the lock. This run logs one drain_skip and no drain_start,
// leaves the lock text unchanged, calls no tool and spends no fake time.
TEST_F(DrainerExit, AnotherLiveDrainerOfThisVersionKeepsTheLock) {
    const test::IdleDrainer other(env);
    // The lock format is the pid, a newline, then the version literal.
    const std::string held = fmt::format("{}\n" PLIM_VERSION_LITERAL, other.pid());
    test::write_text(env.state_dir() / "drainer.lock", held);
    test::FakeClock clock;
    drain_player(std::nullopt, clock);

    const auto skips = events(kind::DRAIN_SKIP);
    ASSERT_EQ(skips.size(), 1u);
    EXPECT_EQ(skips[0]["reason"], "another drainer holds the lock");
    EXPECT_TRUE(events(kind::DRAIN_START).empty());
    EXPECT_EQ(test::read_text(env.state_dir() / "drainer.lock"), held);
    EXPECT_EQ(clock.elapsed(), 0ms);
    EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace plim
