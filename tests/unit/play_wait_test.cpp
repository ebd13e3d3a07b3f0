// `--wait`: the one line it prints for each way a clip's wait can end, and
// that it never fails or picks up an earlier run's record.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include <fmt/core.h>

#include "base/files.hpp"
#include "events/event_log.hpp"
#include "player/play_wait.hpp"
#include "support/fake_clock.hpp"
#include "support/test_env.hpp"

namespace plim {
namespace {

using namespace std::chrono_literals;

TEST(PlayWait, SaysHowTheClipEndedWithoutFailing) {
    test::TestEnv env;
    test::ScopedEnv scoped_env;
    scoped_env.set("HOME", env.home);
    const std::uint64_t since = test::FakeClock::WALL_START_MS;
    const auto log = env.state_dir() / EVENTS_FILE;
    std::filesystem::create_directories(env.state_dir());

    struct Case {
        const char* what;
        std::string record;  // appended 3 s into the wait; "" = nothing comes
        std::string line;
        std::chrono::milliseconds took;
    };
    const Case cases[] = {
        {"played fully", R"("dur_s":3.34,"reached_s":3.34,"verdict":"ok")", "✓ played \"r.mp3\" fully (verdict=ok, 3.34/3.34s)\n",
         3500ms},
        {"stalled", R"("dur_s":60,"reached_s":41.3,"verdict":"partial")",
         "! \"r.mp3\" did NOT fully play (verdict=partial, 41.3/60s) — `--confirm` makes this status 5\n", 3500ms},
        {"record without a verdict", R"("ended":false)",
         "! \"r.mp3\" did NOT fully play (verdict=?, 0/0s) — `--confirm` makes this status 5\n", 3500ms},
        {"nothing within the limit", "",
         "! no verdict for \"r.mp3\" within 20s — still queued or playing; poll `plim-tts check r.mp3`\n", 20000ms},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(log);
        // An earlier run's success under the same name must not end this wait.
        append_whole_line(log, fmt::format(R"({{"clip":"r.mp3","kind":"clip_end","ts_ms":{},"verdict":"ok"}})", since - 1) + "\n");
        test::FakeClock clock;
        clock.on_advance = [&](std::chrono::milliseconds t) {
            if (t == 3500ms && !c.record.empty())
                append_whole_line(log, fmt::format(R"({{"clip":"r.mp3","kind":"clip_end","ts_ms":{},{}}})",
                                                   since + 3500, c.record) + "\n");
        };
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        wait_for_playback("r.mp3", since, 20, clock);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.what;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.what;
        EXPECT_EQ(clock.elapsed(), c.took) << c.what;
    }
}

// A log that is no regular file never shows the end: the wait says so before
// it starts and runs to its limit, never blocking on the FIFO's open.
TEST(PlayWait, ALogThatIsNoRegularFileIsSaidAndWaitedOut) {
    test::TestEnv env;
    test::ScopedEnv scoped_env;
    scoped_env.set("HOME", env.home);
    const auto log = env.state_dir() / EVENTS_FILE;
    ensure_private_dir(env.state_dir());
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    test::FakeClock clock;
    ::testing::internal::CaptureStderr();
    wait_for_playback("r.mp3", test::FakeClock::WALL_START_MS, 20, clock);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "plim-tts: " + log.string() +
                  " is not a regular file — read as no event log; remove it so events are logged\n"
                  "! no verdict for \"r.mp3\" within 20s — still queued or playing; poll `plim-tts check r.mp3`\n");
    EXPECT_EQ(clock.elapsed(), 20000ms);  // at its limit, to within a look
}

}  // namespace
}  // namespace plim
