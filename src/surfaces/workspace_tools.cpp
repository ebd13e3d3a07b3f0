/*
 * Wraps the outside commands this program runs. run_tool passes a program and its arguments to
 * run_process and returns the exit code with both output streams made valid UTF-8, turning start
 * failures into Error texts that name the program. The Wendral calls go through PLIM_CLI; the
 * browser calls go through PLIM_DESKTOP with one compact JSON argument. Calls whose outcome
 * matters throw Error on a non-success status, remove-tab hands back its raw result, and alert,
 * close-panel, eval and close-window go through run_ignored and never report anything.
 */
#include "surfaces/workspace_tools.hpp"

#include <fmt/format.h>

#include <cerrno>

#include "base/error.hpp"
#include "base/process.hpp"
#include "base/utf8.hpp"

namespace plim {
namespace {

ToolResult run_cli(const std::vector<std::string>& args) { return run_tool(PLIM_CLI, args); }

// For the invocations whose outcome nobody looks at, a tool that cannot even
// be started is just another ignored outcome.
void run_ignored(const std::string& program, const std::vector<std::string>& args) {
    // Only an Error from starting the tool is swallowed; the exit status and output are dropped
    // too, since the result is discarded.
    try {
        run_tool(program, args);
    } catch (const Error&) {
    }
}

}  // namespace

ToolResult run_tool(const std::string& program, const std::vector<std::string>& args) {
    ProcessSpec spec;
    spec.argv.reserve(args.size() + 1);
    spec.argv.push_back(program);
    // The program name becomes argv[0], followed by args in their given order, each as its own
    // argument.
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    ProcessResult p;
    try {
        p = run_process(spec);
    } catch (const Error& e) {
        // The OS reason alone ("No such file or directory") leaves a person
        // guessing which program is missing.
        if (e.what() == os_error_text(ENOENT)) throw Error(fmt::format("{} not found on PATH", program));
        throw Error(fmt::format("cannot start {}: {}", program, e.what()));
    }
    // Output bytes that are not valid UTF-8 are made valid here, before callers search, print or
    // parse them as text.
    return ToolResult{p.exit_code, utf8_lossy(p.out), utf8_lossy(p.err)};
}

std::string wendral_workspace_get() {
    const auto r = run_cli({"wendral", "workspace", "get"});
    if (!r.success()) throw Error("plim-cli wendral workspace get failed");
    return r.out;
}

void wendral_webview_open_or_refresh(const std::string& name, const std::string& url, const std::string& panel_id,
                                     const std::string& icon) {
    const auto r = run_cli({"wendral", "webview", "open-or-refresh", "--name", name, "--url", url, "--panel-id",
                            panel_id, "--panel-type", PANEL_TYPE, "--display-icon", icon});
    // The tool's stderr is appended so the reported error says why the tool refused.
    if (!r.success()) throw Error("open-or-refresh failed: " + r.err);
}

void wendral_alert_set(const std::string& name) { run_ignored(PLIM_CLI, {"wendral", "alert", "set", "--name", name}); }

void wendral_workspace_split(const std::string& panel_id, const std::string& name, const std::string& icon,
                             const Json& state) {
    // The new panel is placed after the given one, horizontally, with a 0.80 ratio, and starts
    // from the given state as compact JSON.
    const auto r = run_cli({"wendral", "workspace", "split", "--panel-id", panel_id, "--direction", "horizontal",
                            "--position", "after", "--ratio", "0.80", "--panel-type", PANEL_TYPE, "--display-name",
                            name, "--display-icon", icon, "--initial-state", dump_compact(state)});
    if (!r.success()) throw Error("split failed: " + r.err);
}

ToolResult wendral_workspace_remove_tab(const std::string& name) {
    // Returned unchecked so close_player_tab can look for the refusal text in either stream.
    return run_cli({"wendral", "workspace", "remove-tab", "--name", name});
}

std::optional<Json> wendral_workspace_tabs() {
    const auto r = run_cli({"wendral", "workspace", "tabs"});
    // A failed listing gives nullopt, but unparsable output from a successful one throws Error
    // carrying the parser's message.
    if (!r.success()) return std::nullopt;
    try {
        return Json::parse(r.out);
    } catch (const Json::parse_error& e) {
        throw Error(e.what());
    }
}

void wendral_workspace_close_panel(const std::string& panel_id) {
    run_ignored(PLIM_CLI, {"wendral", "workspace", "close-panel", panel_id});
}

void desktop_browser_open_window(const std::string& profile, const std::string& session, const std::string& url) {
    const Json arg = {{"profile", profile}, {"sessionId", session}, {"url", url}};
    ToolResult r;
    try {
        r = run_tool(PLIM_DESKTOP, {"browser_open_window", dump_compact(arg)});
    } catch (const Error&) {
        // The start failure's own text, which would name the missing program, is replaced by this
        // fixed message.
        throw Error("invoke plim-desktop browser_open_window");
    }
    if (!r.success()) throw Error("plim-desktop browser_open_window failed: " + r.err);
}

void desktop_browser_eval(const std::string& expr, const std::string& session) {
    const Json arg = {{"expr", expr}, {"sessionId", session}};
    run_ignored(PLIM_DESKTOP, {"browser_eval", dump_compact(arg)});
}

void desktop_browser_close_window(const std::string& session) {
    const Json arg = {{"sessionId", session}};
    run_ignored(PLIM_DESKTOP, {"browser_close_window", dump_compact(arg)});
}

}  // namespace plim
