// The plim-cli and plim-desktop stand-ins open real headless Chromium windows
// and end exactly the browser they are asked to close.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "base/files.hpp"
#include "base/http_server.hpp"
#include "base/process.hpp"
#include "support/test_env.hpp"
#include "surfaces/surfaces.hpp"

namespace plim {
namespace {

// Upper bound for a browser to fetch its page; PageServer::wait_for gives up after this long.
constexpr auto BROWSER_WAIT = std::chrono::seconds(60);
const std::string SYSTEM_PATH = "/usr/local/bin:/usr/bin:/bin";

// A page on loopback that remembers which paths were asked for.
class PageServer {
public:
    // The handler records each request target under mu_ before notifying, so a waiter's predicate
    // sees it. Every request gets the same small HTML page.
    PageServer()
        : server_(HttpServerOptions{}, [this](const HttpRequest& req) {
              {
                  std::lock_guard lock(mu_);
                  seen_.insert(req.target);
              }
              cv_.notify_all();
              return HttpReply::text(200, "text/html; charset=utf-8", "<!doctype html><title>t</title><p>hello</p>");
          }) {
        server_.start();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
    }
    // Returns true once path has been requested at any time since the server started, including
    // before this call, and false after BROWSER_WAIT.
    bool wait_for(const std::string& path) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, BROWSER_WAIT, [&] { return seen_.count(path) > 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::string> seen_;
    // Declared last: members are built in declaration order, so the mutex, condition variable and
    // set that the handler uses exist before the server starts, and the server is destroyed before
    // them.
    HttpServer server_;
};

// The process state letter follows ") " after the parenthesised command name in /proc/<pid>/stat;
// rfind is used because the name itself may contain ')'. A missing file, or state 'Z', counts as
// not alive, so a child that has ended but not been reaped reads as gone.
bool alive(pid_t pid) {
    const auto stat = try_read_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return false;
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// Live processes whose command line mentions `dir`.
std::vector<pid_t> processes_naming(const std::filesystem::path& dir) {
    std::vector<pid_t> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        auto cmd = try_read_file(e.path() / "cmdline").value_or("");
        for (auto& c : cmd)
            if (c == '\0') c = ' ';
        if (cmd.find(dir.string()) != std::string::npos && alive(pid)) out.push_back(pid);
    }
    return out;
}

class StandinTools : public ::testing::Test {
protected:
    test::TestEnv env;
    PageServer page;
    std::filesystem::path standin_dir;
    test::ScopedEnv scoped_env;

    void SetUp() override {
        standin_dir = env.root / "standin";
        scoped_env.set("HOME", env.home);
        scoped_env.set("PATH", std::string(PLIM_STANDIN_TOOLS_BIN) + ":" + SYSTEM_PATH);
        scoped_env.set("PLIM_STANDIN_DIR", standin_dir);
        scoped_env.unset("DISPLAY");
        scoped_env.unset("VSCODE_PROXY_URI");
    }
    void TearDown() override {
        // Whatever a failed test left running is ended by its pid.
        for (pid_t pid : processes_naming(standin_dir)) ::kill(pid, SIGKILL);
    }
    // Runs plim-desktop with the command and the argument compacted into a single JSON argv entry,
    // allowing up to 60 seconds.
    ProcessResult desktop(const std::string& command, const Json& arg) const {
        ProcessSpec spec;
        spec.argv = {std::string(PLIM_STANDIN_TOOLS_BIN) + "/plim-desktop", command, dump_compact(arg)};
        spec.timeout = std::chrono::seconds(60);
        return run_process(spec);
    }
    // The pid is read after the last "pid " in stdout. It is -1 when that text is absent, and atoi
    // gives 0 for non-digits, so either failure trips the ASSERT_GT below.
    static pid_t opened_pid(const ProcessResult& r) {
        const auto at = r.out.rfind("pid ");
        return at == std::string::npos ? -1 : static_cast<pid_t>(std::atoi(r.out.c_str() + at + 4));
    }
};

TEST_F(StandinTools, DesktopOpensHeadlessBrowsersAndClosesExactlyTheOneAsked) {
    const auto a = desktop("browser_open_window", {{"profile", "p"}, {"sessionId", "A"}, {"url", page.url("/a")}});
    ASSERT_EQ(a.exit_code, 0) << a.err;
    // A session id with path parts in it must still name one session, opened and later closed by
    // exactly that id.
    const auto b = desktop("browser_open_window", {{"profile", "p"}, {"sessionId", "B/../x"}, {"url", page.url("/b")}});
    ASSERT_EQ(b.exit_code, 0) << b.err;
    const pid_t pid_a = opened_pid(a), pid_b = opened_pid(b);
    ASSERT_GT(pid_a, 0) << a.out;
    ASSERT_GT(pid_b, 0) << b.out;
    EXPECT_TRUE(page.wait_for("/a"));
    EXPECT_TRUE(page.wait_for("/b"));
    EXPECT_EQ(desktop("browser_eval", {{"expr", "1"}, {"sessionId", "A"}}).exit_code, 0);

    EXPECT_EQ(desktop("browser_close_window", {{"sessionId", "A"}}).exit_code, 0);
    EXPECT_FALSE(alive(pid_a));
    EXPECT_TRUE(alive(pid_b));

    EXPECT_EQ(desktop("browser_close_window", {{"sessionId", "B/../x"}}).exit_code, 0);
    EXPECT_FALSE(alive(pid_b));
    EXPECT_EQ(processes_naming(standin_dir), std::vector<pid_t>{});
    // Closing again, or a session never opened, is fine.
    EXPECT_EQ(desktop("browser_close_window", {{"sessionId", "A"}}).exit_code, 0);

    // A URL starting with "--" is refused with exit 1 and an error naming the allowed schemes.
    const auto refused = desktop("browser_open_window", {{"profile", "p"}, {"sessionId", "C"}, {"url", "--evil"}});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("only http and https"), std::string::npos) << refused.err;
}

TEST_F(StandinTools, SurfacesOpenAndCloseThroughTheStandins) {
    ::testing::internal::CaptureStderr();
    open_surface(Surface::Wendral, page.url("/player"), "plim-tts", "plim-tts");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(page.wait_for("/player"));
    EXPECT_FALSE(processes_naming(standin_dir).empty());
    // After closing, no process naming standin_dir may remain.
    close_player_tab();
    EXPECT_EQ(processes_naming(standin_dir), std::vector<pid_t>{});

    ::testing::internal::CaptureStderr();
    open_surface(Surface::Kite, page.url("/kite"), "plim-tts", "plim-tts");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(page.wait_for("/kite"));
    close_kite_window("plim-tts");
    EXPECT_EQ(processes_naming(standin_dir), std::vector<pid_t>{});
}

}  // namespace
}  // namespace plim
