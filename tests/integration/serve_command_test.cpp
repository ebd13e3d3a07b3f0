// `serve` as a person runs it at a terminal: Ctrl-C or SIGTERM end it as its
// /shutdown route does, and a port already taken says by whom and what to do.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fakes/fake_tools.hpp"
#include "support/background_process.hpp"
#include "support/test_env.hpp"

namespace plim::test {
namespace {

// Fixture giving each test its own environment with the fake tools installed on it; the service
// address is set to loopback port 9 and not left to the built-in one.
class Serve : public ::testing::Test {
protected:
    TestEnv env;
    FakeTools tools;
    void SetUp() override {
        tools.install(env);
        env.set("PLIM_TTS_API", "http://127.0.0.1:9");
    }

    // Starts `serve` and waits for its last address line; the port it took.
    std::string start(BackgroundProcess& serve) {
        // The "from the network" line comes after the listening line, so waiting for it means the
        // first line is complete; if the wait times out, the EXPECT fails but parsing still goes
        // on.
        EXPECT_TRUE(serve.wait_for_out("OK: from the network: ")) << serve.err();
        const std::string out = serve.out();
        const std::string head = "OK: plim-tts serve listening on 0.0.0.0:";
        EXPECT_TRUE(out.starts_with(head)) << out;
        return out.substr(head.size(), out.find('\n') - head.size());
    }
};

TEST_F(Serve, StopSignalsCloseItsTabAndEndItCleanly) {
    tools.script(
        {{"plim-cli", {"wendral", "workspace", "get"}, R"({"root":{"type":"leaf","id":"p1","tabs":[]}})", "", 0, std::nullopt, 0}});
    env.set("VSCODE_PROXY_URI", "https://editor.test/proxy/{{port}}/");
    // Both signals get the same run; clearing the call log each round makes calls.back() the last
    // call of this round's serve only.
    for (const int signal : {SIGINT, SIGTERM}) {
        tools.clear_calls();
        BackgroundProcess serve(env, {"serve", "--port", "0"});
        start(serve);
        // Waiting for the tab line makes the signal arrive after the tab was opened, so the ending
        // under test has a tab to remove.
        ASSERT_TRUE(serve.wait_for_out("OK: opened Wendral webview tab")) << serve.err();
        ASSERT_EQ(::kill(serve.pid(), signal), 0);
        // Exit status 0 for both signals: a stop signal ends serve as a normal shutdown, not as a
        // death by signal.
        EXPECT_EQ(serve.wait_exit(), 0) << signal << serve.err();
        EXPECT_TRUE(serve.out().ends_with("OK: opened Wendral webview tab \"TTS Playground\"\nOK: shutdown complete\n"))
            << serve.out();
        EXPECT_EQ(serve.err(), "");
        const auto calls = tools.calls();
        ASSERT_FALSE(calls.empty());
        // The last fake-tool call must remove the tab by its name, so removing the tab is the
        // final tool call before exit.
        EXPECT_EQ(calls.back().argv,
                  (std::vector<std::string>{"wendral", "workspace", "remove-tab", "--name", "TTS Playground"}))
            << signal;
    }
}

// Two holders of the port give two messages: another serve of this program, where the message
// gives its URL and /shutdown route, and any other listener, where it only asks for a free port.
TEST_F(Serve, APortInUseSaysWhoHoldsItAndNamesPort) {
    // A Playground there already.
    BackgroundProcess first(env, {"serve", "--no-tab", "--port", "0"});
    // Port 0 lets the OS choose a free port; start returns that number so the second serve asks
    // for the same one.
    const std::string port = start(first);
    auto r = env.run({"serve", "--no-tab", "--port", port});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: a Playground is already running on port " + port + ": open http://127.0.0.1:" + port +
                         "/, stop it (`curl http://127.0.0.1:" + port +
                         "/shutdown`), or serve another with `plim-tts serve --port <PORT>`\n\nCaused by:\n    bind "
                         "0.0.0.0:" + port + ": Address already in use (os error 98)\n");
    ::kill(first.pid(), SIGTERM);
    // The first serve is ended the same way as in the test above and must also exit 0.
    EXPECT_EQ(first.wait_exit(), 0);

    // Another program: a listener on loopback that never answers.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address is zeroed, so sin_port is 0 and the kernel picks the port; getsockname reads it
    // back in network byte order, hence the ntohs below.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string other = std::to_string(ntohs(addr.sin_port));
    // The socket stays open until this run returns, so the port is held for the whole attempt.
    r = env.run({"serve", "--no-tab", "--port", other});
    ::close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: port " + other + " is in use by another program: pick a free one with `plim-tts serve "
                     "--port <PORT>`\n\nCaused by:\n    bind 0.0.0.0:" + other +
                         ": Address already in use (os error 98)\n");
}

}  // namespace
}  // namespace plim::test
