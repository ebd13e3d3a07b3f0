// The line a person at a terminal watches: the bytes it draws and erases, and
// the clip position it takes from the player.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/progress_line.hpp"
#include "fakes/fake_service.hpp"
#include "player/clip_position.hpp"
#include "player/player_info.hpp"
#include "support/test_env.hpp"

namespace plim {
namespace {

// A pipe whose write end stands in for the terminal.
class Screen {
public:
    // The read end is non-blocking so drawn() returns what is buffered rather than waiting. The
    // write end stays open, so read never sees end of file and stops on EAGAIN instead.
    Screen() {
        EXPECT_EQ(::pipe(fds_), 0);
        ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    }
    ~Screen() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int fd() const { return fds_[1]; }
    // Everything drawn since the last call.
    std::string drawn() {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

private:
    int fds_[2] = {-1, -1};
};

// Ten slots are filled by floor(10 × done / total), with done capped at total, and the chunk shown
// is done + 1 capped at total. So 29/60 gives 4 hashes and chunk 30/60, and 9/3 gives a full bar
// and chunk 3/3.
TEST(ProgressLine, ChunkTextShowsTheChunkInFlightAndTheShareDone) {
    struct Case {
        std::size_t done, total;
        const char* text;
    } const cases[] = {
        {0, 4, "[..........] chunk 1/4"},  {1, 4, "[##........] chunk 2/4"},
        {3, 4, "[#######...] chunk 4/4"},  {4, 4, "[##########] chunk 4/4"},
        {29, 60, "[####......] chunk 30/60"}, {9, 3, "[##########] chunk 3/3"},
    };
    for (const auto& c : cases) EXPECT_EQ(chunk_progress_text(c.done, c.total), c.text) << c.done << "/" << c.total;
}

// show writes a carriage return, the text, an erase to end of line and another carriage return,
// leaving the cursor at column 0. clear erases only a line that is still up, and so does the
// destructor.
TEST(ProgressLine, RedrawsInPlaceParksTheCursorAndErasesOnce) {
    Screen screen;
    {
        ProgressLine line(screen.fd(), 80);
        line.clear();
        EXPECT_EQ(screen.drawn(), "") << "nothing shown, nothing to erase";
        line.show("[##........] chunk 2/4");
        line.show("[#####.....] chunk 3/4");
        EXPECT_EQ(screen.drawn(), "\r[##........] chunk 2/4\x1b[K\r\r[#####.....] chunk 3/4\x1b[K\r");
        line.clear();
        line.clear();
        EXPECT_EQ(screen.drawn(), "\r\x1b[K");
        line.show("again");
        // Drops this show's bytes so the check after the scope sees only what the destructor
        // wrote.
        screen.drawn();
    }
    EXPECT_EQ(screen.drawn(), "\r\x1b[K") << "a line still shown is erased when it goes";
}

// At most width − 1 characters are kept, counted as characters not bytes. Width 10 keeps the 9 of
// '▶ abcdefg', width 4 keeps three 'é', and widths 1 and 0 keep none but still write the frame.
TEST(ProgressLine, NeverReachesTheLastColumnAndKeepsCharactersWhole) {
    struct Case {
        std::size_t width;
        const char* text;
        const char* kept;
    } const cases[] = {
        {10, "▶ abcdefghijkl", "▶ abcdefg"},
        {10, "▶ abcdefg", "▶ abcdefg"},
        {4, "ééééé", "ééé"},
        {1, "abc", ""},
        {0, "abc", ""},
    };
    for (const auto& c : cases) {
        Screen screen;
        ProgressLine line(screen.fd(), c.width);
        line.show(c.text);
        EXPECT_EQ(screen.drawn(), std::string("\r") + c.kept + "\x1b[K\r") << c.width << " " << c.text;
    }
}

TEST(ClipPosition, ShownOnlyWhileThePlayerIsOnThatClip) {
    test::TestEnv env;
    test::ScopedEnv scoped_env;
    // HOME points the position fetch at the player info written below; no_proxy keeps proxy
    // settings off the local request.
    scoped_env.set("HOME", env.home);
    scoped_env.set("no_proxy", "*");
    test::FakeService player;
    std::filesystem::create_directories(env.home / ".plim" / "tts");
    write_player_info(env.home / ".plim" / "tts", player.port(), "k");

    auto state = [](const std::string& body) {
        test::FakeReply r;
        r.headers = {{"Content-Type", "application/json"}};
        r.body = body;
        return r;
    };
    struct Case {
        const char* what;
        std::string body;  // /state's answer
        std::string drawn;
    } const cases[] = {
        {"this clip", R"({"clip":"a.mp3","last_ms":1234,"dur_ms":3340,"done":false})",
         "\r▶ a.mp3 1.2s / 3.3s\x1b[K\r"},
        {"not started", R"({"clip":"a.mp3","last_ms":0,"dur_ms":0})", "\r▶ a.mp3 0.0s / 0.0s\x1b[K\r"},
        {"another clip", R"({"clip":"b.mp3","last_ms":1234,"dur_ms":3340})", ""},
        {"idle player", R"({"clip":"","last_ms":0,"dur_ms":0})", ""},
        {"not JSON", "<html>", ""},
    };
    // Only a /state answer naming the same clip draws anything, with milliseconds shown as seconds
    // to one decimal: 1234 and 3340 read 1.2s and 3.3s.
    for (const auto& c : cases) {
        player.script("GET /state", {state(c.body)});
        Screen screen;
        ProgressLine line(screen.fd(), 80);
        show_clip_position(&line, "a.mp3")();
        EXPECT_EQ(screen.drawn(), c.drawn) << c.what;
    }

    EXPECT_FALSE(show_clip_position(nullptr, "a.mp3")) << "no line, nothing to do between looks";
    EXPECT_EQ(clip_position_text("a\x1b]0;x\a.mp3", {500, 90000}), "▶ a\\u001b]0;x\\u0007.mp3 0.5s / 90.0s");

    std::filesystem::remove(env.home / ".plim" / "tts" / PLAYER_INFO_FILE);
    EXPECT_FALSE(fetch_clip_position("a.mp3").has_value()) << "no drainer, no position";
}

}  // namespace
}  // namespace plim
