// The surface operations, run in this process against the fake plim-cli and
// plim-desktop: exact argument vectors, order of calls and reported errors.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "events/event_log.hpp"
#include "fakes/fake_tools.hpp"
#include "support/test_env.hpp"
#include "surfaces/surfaces.hpp"
#include "surfaces/workspace_tools.hpp"

namespace plim {
namespace {

using test::ToolCall;
using test::ToolRule;
using Argv = std::vector<std::string>;

class Surfaces : public ::testing::Test {
protected:
    test::TestEnv env;  // for its temporary HOME
    test::FakeTools tools;
    test::ScopedEnv scoped_env;

    void SetUp() override {
        scoped_env.set("HOME", env.home);
        // keep marks PATH for restoring after the test, since use_fakes changes it with ::setenv
        // directly and not through scoped_env.
        scoped_env.keep("PATH");
        use_fakes(true);
        scoped_env.set("PLIM_FAKE_TOOLS_DIR", tools.dir);
        scoped_env.unset("VSCODE_PROXY_URI");
    }
    // On puts the fake tools' bin directory before the system directories; off leaves only the
    // system directories, so plim-cli and plim-desktop are not found, which is how the "not found
    // on PATH" cases are reached.
    static void use_fakes(bool on) {
        const std::string system = "/usr/local/bin:/usr/bin:/bin";
        ::setenv("PATH", on ? (test::FakeTools::bin_dir().string() + ":" + system).c_str() : system.c_str(), 1);
    }
    // Each recorded call becomes one vector with the tool name first, the same shape as C1, C3 and
    // c2.
    std::vector<Argv> argvs() const {
        std::vector<Argv> out;
        for (const auto& c : tools.calls()) {
            Argv a{c.tool};
            a.insert(a.end(), c.argv.begin(), c.argv.end());
            out.push_back(a);
        }
        return out;
    }
    // Lines of the event log that fail to parse are skipped, not reported.
    std::vector<Json> events() const {
        std::vector<Json> out;
        for (const auto& line : read_event_lines())
            if (auto j = parse_event_line(line)) out.push_back(*j);
        return out;
    }
    // Returns what() of a thrown plim Error, or "(no error)" when f returns normally; other
    // exception types pass through to the test.
    static std::string error_of(const std::function<void()>& f) {
        try {
            f();
        } catch (const Error& e) {
            return e.what();
        }
        return "(no error)";
    }
};

const std::string URL = "http://127.0.0.1:8795/";
const std::string WORKSPACE_GET = "wendral workspace get";
// A tab whose panel type ends in RESERVED_TYPE_SUFFIX makes its panel reserved in the tests below.
const std::string RESERVED = std::string("ext/1234-") + RESERVED_TYPE_SUFFIX;

// A plim-cli rule replying with out, err and exit. OpenTabErrors relies on the rule for
// {"wendral","webview"} applying to the longer webview open-or-refresh call.
ToolRule cli(std::vector<std::string> args, std::string out, int exit = 0, std::string err = "") {
    return {"plim-cli", std::move(args), std::move(out), std::move(err), exit, std::nullopt, 0};
}

ToolRule desktop(std::vector<std::string> args, std::string err, int exit) {
    return {"plim-desktop", std::move(args), "", std::move(err), exit, std::nullopt, 0};
}

// The expected open-or-refresh call that puts the player tab into the given panel.
Argv c2(const std::string& panel) {
    return {"plim-cli", "wendral",  "webview",      "open-or-refresh", "--name",         "TTS Player",
            "--url",    URL,        "--panel-id",   panel,             "--panel-type",   PANEL_TYPE,
            "--display-icon", icon_data_url()};
}
const Argv C1 = {"plim-cli", "wendral", "workspace", "get"};
const Argv C3 = {"plim-cli", "wendral", "alert", "set", "--name", "TTS Player"};

// The focused panel p2, which holds only a terminal tab, gets the player tab. Then an alert is set
// on it.
TEST_F(Surfaces, OpenTabRefreshesTheFocusedCandidateThenAlerts) {
    tools.script({cli({"wendral", "workspace", "get"},
                      R"({"focusedPanelId":"p2","root":{"children":[{"type":"leaf","id":"p1","tabs":[]},
                          {"type":"leaf","id":"p2","tabs":[{"name":"shell","panelType":"terminal"}]}]}})")});
    open_webview_tab(URL, PLAYER_TAB_TITLE);
    EXPECT_EQ(argvs(), (std::vector<Argv>{C1, c2("p2"), C3}));

    // A reserved focused panel is passed over for the first other candidate.
    tools.clear_calls();
    // Here the root is an array of leaves, not an object with children; both shapes must be
    // searched for leaves.
    tools.script({cli({"wendral", "workspace", "get"},
                      R"({"focusedPanelId":"p1","root":[{"type":"leaf","id":"p1","tabs":[{"panelType":")" + RESERVED +
                          R"("}]},{"type":"leaf","id":"p2","tabs":[]},{"type":"leaf","id":"p3","tabs":[]}]})")});
    open_webview_tab(URL, PLAYER_TAB_TITLE);
    EXPECT_EQ(argvs(), (std::vector<Argv>{C1, c2("p2"), C3}));
}

// When every leaf is reserved, the first one, r1, is split horizontally after itself at 0.80 with
// the page URL as its initial state, and no alert call follows.
TEST_F(Surfaces, AllReservedSplitsTheFirstWithoutAlert) {
    tools.script({cli({"wendral", "workspace", "get"},
                      R"([{"type":"leaf","id":"r1","tabs":[{"panelType":")" + RESERVED +
                          R"("}]},{"type":"leaf","id":"r2","tabs":[{"panelType":")" + RESERVED + R"("}]}])")});
    open_webview_tab(URL, PLAYGROUND_TAB_TITLE);
    const Argv c4 = {"plim-cli", "wendral", "workspace", "split", "--panel-id", "r1", "--direction", "horizontal",
                     "--position", "after", "--ratio", "0.80", "--panel-type", PANEL_TYPE, "--display-name",
                     "TTS Playground", "--display-icon", icon_data_url(), "--initial-state",
                     R"({"url":"http://127.0.0.1:8795/"})"};
    EXPECT_EQ(argvs(), (std::vector<Argv>{C1, c4}));
}

TEST_F(Surfaces, OpenTabErrors) {
    struct Case {
        const char* name;
        std::vector<ToolRule> script;
        std::string error;
        std::size_t calls;
    } cases[] = {
        {"not JSON", {cli({"wendral", "workspace", "get"}, "Wendral is not running\n")}, "no panel found in workspace",
         1},
        {"no leaf", {cli({"wendral", "workspace", "get"}, R"({"layout":{"type":"split","children":[]}})")},
         "no panel found in workspace", 1},
        {"workspace get fails", {cli({"wendral", "workspace", "get"}, "{}", 3, "oops")},
         "plim-cli wendral workspace get failed", 1},
        {"open-or-refresh fails (stderr untrimmed)",
         {cli({"wendral", "workspace", "get"}, R"([{"type":"leaf","id":"a","tabs":[]}])"),
          cli({"wendral", "webview"}, "", 1, "  no such panel\n")},
         "open-or-refresh failed:   no such panel\n", 2},
        {"split fails",
         {cli({"wendral", "workspace", "get"}, R"([{"type":"leaf","id":"r","tabs":[{"panelType":")" + RESERVED +
                                                   R"("}]}])"),
          cli({"wendral", "workspace", "split"}, "", 2, "ratio out of range")},
         "split failed: ratio out of range", 2},
    };
    // Each case gives the exact error and how many tool calls came before it. Output that is not
    // JSON is reported like a layout with no leaf. A failed workspace get stops after one call.
    // Tool stderr is kept untrimmed, leading spaces and newline included.
    for (const auto& c : cases) {
        tools.clear_calls();
        tools.script(c.script);
        EXPECT_EQ(error_of([] { open_webview_tab(URL, PLAYER_TAB_TITLE); }), c.error) << c.name;
        EXPECT_EQ(tools.calls().size(), c.calls) << c.name;
    }

    use_fakes(false);  // no plim-cli anywhere: the program is named
    // With plim-cli absent from PATH, the error names the program.
    EXPECT_EQ(error_of([] { open_webview_tab(URL, PLAYER_TAB_TITLE); }), "plim-cli not found on PATH");
}

// open_surface does not throw: each failure prints one hint line on stderr and logs one
// open_surface_failed event.
TEST_F(Surfaces, OpenSurfaceReportsFailuresAsHintAndEvent) {
    // "[]" has no panel, so Wendral fails, and every plim-desktop open fails with a message ending
    // in a newline.
    tools.script({cli({"wendral", "workspace", "get"}, "[]"),
                  desktop({"browser_open_window"}, "desktop app is closed\n", 1)});
    struct Case {
        Surface surface;
        std::string error;
    } cases[] = {
        {Surface::Wendral, "no panel found in workspace"},
        {Surface::Kite, "plim-desktop browser_open_window failed: desktop app is closed\n"},
    };
    for (const auto& c : cases) {
        ::testing::internal::CaptureStderr();
        open_surface(c.surface, URL, "sess", "prof");
        // The tool's own words, escaped: its newline does not break the hint's line.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "Hint: could not open " + std::string(surface_name(c.surface)) + " surface (" +
                      terminal_text(c.error) + ") — visit " + URL + " manually\n");
    }
    // One event per case, in case order, each carrying the raw unescaped error.
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(ev[i]["kind"], "open_surface_failed");
        EXPECT_EQ(ev[i]["surface"], surface_name(cases[i].surface));
        EXPECT_EQ(ev[i]["error"], cases[i].error);
    }
    // The failed kite open was not followed by the autoplay kick.
    for (const auto& call : tools.calls()) EXPECT_NE(call.argv.at(0), "browser_eval");

    use_fakes(false);
    ::testing::internal::CaptureStderr();
    // With plim-desktop absent, the hint gives the failed invocation as its reason.
    open_surface(Surface::Kite, URL, "sess", "prof");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Hint: could not open kite surface (invoke plim-desktop browser_open_window) — visit " + URL +
                  " manually\n");
}

// A Kite open is followed by a browser_eval of AUTOPLAY_KICK in the same session. The quoted
// session id stays JSON-escaped inside each argument.
TEST_F(Surfaces, KiteOpensThenKicksAutoplayAfterAPause) {
    ::testing::internal::CaptureStderr();
    open_surface(Surface::Kite, URL, "my \"session\"", "work");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    const auto calls = tools.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].tool, "plim-desktop");
    EXPECT_EQ(calls[0].argv, (Argv{"browser_open_window",
                                   R"({"profile":"work","sessionId":"my \"session\"","url":"http://127.0.0.1:8795/"})"}));
    EXPECT_EQ(calls[1].argv, (Argv{"browser_eval", Json{{"expr", AUTOPLAY_KICK}, {"sessionId", "my \"session\""}}.dump()}));
    EXPECT_NE(calls[1].argv[1].find(R"("expr":"(function(){var el=document.querySelector('audio');)"),
              std::string::npos);
    // The eval comes at least 1500 ms after the open, by the fake tools' own call timestamps.
    EXPECT_GE(calls[1].ts_ms - calls[0].ts_ms, 1500u);
    EXPECT_TRUE(events().empty());

    // Closing ignores everything, even a failing tool.
    tools.clear_calls();
    // A failing close tool, and below no tool at all, must neither throw nor print.
    tools.script({desktop({"browser_close_window"}, "no such session", 1)});
    close_kite_window("my \"session\"");
    EXPECT_EQ(argvs(), (std::vector<Argv>{{"plim-desktop", "browser_close_window", R"({"sessionId":"my \"session\""})"}}));
    use_fakes(false);
    close_kite_window("s");
}

TEST_F(Surfaces, ClosePlayerTabFallsBackToClosingItsPanel) {
    const Argv c5 = {"plim-cli", "wendral", "workspace", "remove-tab", "--name", "TTS Player"};
    const Argv c6 = {"plim-cli", "wendral", "workspace", "tabs"};
    // Only the first "TTS Player" entry counts: the Playground tab is skipped and p9 is closed,
    // never p10.
    const std::string tabs =
        R"({"tabs":[{"name":"TTS Playground","panelId":"x"},{"name":"TTS Player","panelId":"p9"},{"name":"TTS Player","panelId":"p10"}]})";
    auto c7 = [](const std::string& p) { return Argv{"plim-cli", "wendral", "workspace", "close-panel", p}; };
    struct Case {
        const char* name;
        std::vector<ToolRule> script;
        std::vector<Argv> calls;
        std::string error;
    } cases[] = {
        {"removed", {}, {c5}, "(no error)"},
        {"refused on stderr",
         {cli({"wendral", "workspace", "remove-tab"}, "", 1, "Error: Cannot remove all tabs\n"),
          cli({"wendral", "workspace", "tabs"}, tabs)},
         {c5, c6, c7("p9")}, "(no error)"},
        {"refused on stdout with success",
         {cli({"wendral", "workspace", "remove-tab"}, "Cannot remove all tabs"), cli({"wendral", "workspace", "tabs"}, tabs)},
         {c5, c6, c7("p9")}, "(no error)"},
        {"other failure also falls back",
         {cli({"wendral", "workspace", "remove-tab"}, "", 1, "no tab"), cli({"wendral", "workspace", "tabs"}, tabs)},
         {c5, c6, c7("p9")}, "(no error)"},
        {"tabs fails: nothing more",
         {cli({"wendral", "workspace", "remove-tab"}, "", 1, "Cannot remove all tabs"),
          cli({"wendral", "workspace", "tabs"}, tabs, 1)},
         {c5, c6}, "(no error)"},
        {"first player tab has no string panel id",
         {cli({"wendral", "workspace", "remove-tab"}, "", 1, "Cannot remove all tabs"),
          cli({"wendral", "workspace", "tabs"},
              R"({"tabs":[7,{"name":"TTS Player","panelId":3},{"name":"TTS Player","panelId":"p2"}]})")},
         {c5, c6}, "(no error)"},
        {"tabs not JSON",
         {cli({"wendral", "workspace", "remove-tab"}, "", 1, "Cannot remove all tabs"),
          cli({"wendral", "workspace", "tabs"}, "tabs: 3")},
         {c5, c6}, ""},
    };
    // An empty expected error means a JSON parse error whose exact text is not fixed. Any
    // remove-tab failure, or "Cannot remove all tabs" printed on stdout with exit 0, leads to
    // listing the tabs. A failed listing, or a first player tab with a non-string panel id, ends
    // quietly with no close-panel call and no search further down the list.
    for (const auto& c : cases) {
        tools.clear_calls();
        tools.script(c.script);
        const std::string err = error_of([] { close_player_tab(); });
        if (c.error.empty()) EXPECT_NE(err.find("parse error"), std::string::npos) << c.name << ": " << err;
        else EXPECT_EQ(err, c.error) << c.name;
        EXPECT_EQ(argvs(), c.calls) << c.name;
    }
    use_fakes(false);
    EXPECT_EQ(error_of([] { close_player_tab(); }), "plim-cli not found on PATH");
}

TEST_F(Surfaces, RunToolCapturesBothStreamsWholeAndDecodesLossily) {
    // 3000 lines of 37 bytes go to each stream, about 111 KB apiece, more than a default Linux
    // pipe holds. So both streams must be drained while the child runs, or it blocks.
    const auto r = run_tool("sh", {"-c",
                                   "i=0; while [ $i -lt 3000 ]; do echo 'out line with some padding text here';"
                                   " echo 'err line with some padding text here' >&2; i=$((i+1)); done;"
                                   " printf 'bad \\377 byte'; exit 3"});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.success());
    // The invalid byte \377 is replaced by U+FFFD, three bytes in UTF-8, so the output grows by
    // two bytes.
    EXPECT_EQ(r.out.size(), 3000 * 37 + std::string("bad \xEF\xBF\xBD byte").size());
    EXPECT_EQ(r.out.substr(r.out.size() - 12), "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(r.err.size(), 3000u * 37);
    EXPECT_TRUE(run_tool("true", {}).success());
    // A child killed by a signal reports exit code -1.
    EXPECT_EQ(run_tool("sh", {"-c", "kill -9 $$"}).exit_code, -1);
}

}  // namespace
}  // namespace plim
