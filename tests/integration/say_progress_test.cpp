// A long `say` watched at a terminal: standard error on a pseudo-terminal gets
// one line counting the chunks, redrawn in place and erased before the result;
// in a pipe, or with hints off, nothing of it appears.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/files.hpp"
#include "fakes/fake_service.hpp"
#include "fakes/fake_tools.hpp"
#include "fakes/simulated_page.hpp"
#include "speech/synthesis.hpp"
#include "support/background_process.hpp"
#include "support/test_env.hpp"

namespace plim::test {
namespace {

struct TerminalRun {
    int status = -1;
    std::string out;       // standard output, a pipe
    std::string terminal;  // what reached the pseudo-terminal on standard error
};

// Runs plim-tts like TestEnv::run, but with standard error on a raw
// pseudo-terminal 80 columns wide (raw, so the bytes arrive as written).
TerminalRun run_on_terminal(const TestEnv& env, const std::vector<std::string>& args) {
    std::vector<std::string> argv_s{plim_binary().string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env.env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    for (auto& e : env_s) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    const std::string cwd = env.cwd.string();

    termios raw{};
    ::cfmakeraw(&raw);
    winsize size{};
    size.ws_col = 80;
    size.ws_row = 24;
    int master = -1, slave = -1;
    if (::openpty(&master, &slave, nullptr, &raw, &size) != 0) throw std::runtime_error("openpty failed");
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ::fcntl(master, F_SETFD, FD_CLOEXEC);

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::setsid();
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out_pipe[1], 1);
        ::dup2(slave, 2);
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(slave);
    ::close(out_pipe[1]);

    TerminalRun run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd fds[2] = {{master, POLLIN, 0}, {out_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.terminal, &run.out};
    while ((fds[0].fd >= 0 || fds[1].fd >= 0) && std::chrono::steady_clock::now() < deadline) {
        if (::poll(fds, 2, 200) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {  // a pty's master reads EIO once the child is gone
                ::close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (const auto& f : fds)
        if (f.fd >= 0) ::close(f.fd);
    // Its streams are closed; the exit follows at once unless it hangs.
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            return run;  // timed out: status stays -1
        }
        ::usleep(10'000);
    }
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    return run;
}

class SayProgress : public ::testing::Test {
protected:
    FakeService service;
    TestEnv env;
    std::string text;
    std::size_t chunks = 0;
    FakeReply audio;

    void SetUp() override {
        env.set("PLIM_TTS_API", service.url());
        for (int i = 0; i < 40; ++i) text += "This is sentence number " + std::to_string(i) + " of the report. ";
        chunks = split_text(text).size();
        audio.headers = {{"Content-Type", "audio/mpeg"}, {"x-tts-cache", "miss"}};
        audio.body = "ID3" + std::string(700, '\x01');
        service.script("POST /tts/say", {audio});
    }
};

// The chunk line one request at a time and with four in flight: either way
// it counts the finished chunks up to all of them.
class SayProgressInFlight : public SayProgress, public ::testing::WithParamInterface<unsigned> {
protected:
    void SetUp() override {
        SayProgress::SetUp();
        env.set("PLIM_TTS_SYNTH_PARALLEL", std::to_string(GetParam()));
    }
};

INSTANTIATE_TEST_SUITE_P(InFlight, SayProgressInFlight, ::testing::Values(1u, 4u),
                         [](const auto& info) { return "InFlight" + std::to_string(info.param); });

TEST_P(SayProgressInFlight, ATerminalWatchesTheChunksAndAPipeSeesNothingNew) {
    ASSERT_GE(chunks, 4u);
    const std::vector<std::string> args{"say", text, "--out", "long.mp3", "--thread", "t"};
    const RunResult piped = env.run(args);
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err.find("chunk 1/"), std::string::npos);
    EXPECT_EQ(piped.err.find('\r'), std::string::npos);
    EXPECT_EQ(piped.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(piped.err.rfind("# long text (", 0), 0u) << piped.err;

    const TerminalRun watched = run_on_terminal(env, args);
    ASSERT_EQ(watched.status, 0) << watched.terminal;
    EXPECT_EQ(watched.out, piped.out);

    // The line sits between the "long text" hint and the rest, which are
    // exactly what the pipe got; it is erased before the rest.
    const std::string erase = "\r\x1b[K";
    const std::size_t first = watched.terminal.find("\r[");
    const std::size_t last = watched.terminal.rfind(erase);
    ASSERT_NE(first, std::string::npos) << watched.terminal;
    ASSERT_NE(last, std::string::npos) << watched.terminal;
    const std::string line = watched.terminal.substr(first, last + erase.size() - first);
    EXPECT_EQ(watched.terminal.substr(0, first) + watched.terminal.substr(last + erase.size()), piped.err);
    EXPECT_EQ(line.find('\n'), std::string::npos);

    std::size_t at = 0;
    for (std::size_t k = 1; k <= chunks; ++k) {
        const std::string label = fmt::format("] chunk {}/{}\x1b[K\r", k, chunks);
        const std::size_t found = line.find(label, at);
        ASSERT_NE(found, std::string::npos) << "chunk " << k << " in " << line;
        at = found + 1;
    }
    EXPECT_NE(line.find(fmt::format("\r[##########] chunk {0}/{0}\x1b[K\r", chunks)), std::string::npos) << line;
}

TEST_P(SayProgressInFlight, AMessageMeanwhileStartsAtTheLeftEdgeOverTheLine) {
    FakeReply flap;
    flap.status = 503;
    // The refusal comes while no chunk has finished, whichever request it meets.
    FakeReply slow = audio;
    slow.delay = std::chrono::milliseconds(150);
    service.script("POST /tts/say", {flap, slow});
    const TerminalRun run = run_on_terminal(env, {"say", text, "--out", "long.mp3", "--thread", "t"});
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.terminal.find("] chunk 1/" + std::to_string(chunks) +
                                "\x1b[K\rplim-tts: HTTP 503 (attempt 1/4) — service flapping, retrying\n"),
              std::string::npos)
        << run.terminal;
}

TEST_F(SayProgress, QuietOnATerminalWithHintsOffOrForOneChunk) {
    env.set("PLIM_TTS_NO_HINTS", "1");
    const TerminalRun quiet = run_on_terminal(env, {"say", text, "--out", "long.mp3"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.terminal, "");

    env.unset("PLIM_TTS_NO_HINTS");
    const TerminalRun one = run_on_terminal(env, {"say", "Build finished.", "--out", "one.mp3", "--thread", "t"});
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.terminal, env.run({"say", "Build finished.", "--out", "one.mp3", "--thread", "t"}).err);
}

// --confirm at a terminal: the clip's position from the player while the page
// plays it, erased before the verdict.
TEST_F(SayProgress, AConfirmationWaitShowsTheClipsPosition) {
    FakeTools tools;
    tools.install(env);
    BackgroundProcess drainer(env, {"__drain"});
    const auto lock = env.state_dir() / "drainer.lock";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (try_read_file(lock).value_or("").rfind(std::to_string(drainer.pid()) + "\n", 0) != 0 &&
           std::chrono::steady_clock::now() < until)
        ::usleep(50'000);
    PagePlan plan;
    plan.clip_ms = 3000;
    SimulatedPage page(env.state_dir(), plan);

    const TerminalRun run =
        run_on_terminal(env, {"say", "Hello there", "--out", "r.mp3", "--play", "--confirm", "--thread", "t"});
    EXPECT_EQ(run.status, 0) << run.terminal;
    EXPECT_EQ(run.out, "→ r.mp3 (703 bytes, cache=miss, hash=)\n"
                       "✓ CONFIRMED: \"r.mp3\" played fully to the human (3/3s)\n");
    EXPECT_NE(run.terminal.find("\r▶ r.mp3 "), std::string::npos) << run.terminal;
    EXPECT_NE(run.terminal.find("s / 3.0s\x1b[K\r"), std::string::npos) << run.terminal;
    const std::string erase = "\r\x1b[K";
    EXPECT_EQ(run.terminal.substr(run.terminal.size() - std::min(run.terminal.size(), erase.size())), erase)
        << "the line is gone when the wait ends";
}

}  // namespace
}  // namespace plim::test
