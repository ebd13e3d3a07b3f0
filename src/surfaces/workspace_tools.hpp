#pragma once
// The two outside tools that drive the surfaces: plim-cli (the Wendral
// workspace) and plim-desktop (browser windows). One function per invocation,
// each failing the way its caller expects.
#include <string>
#include <vector>

#include "base/json.hpp"

namespace plim {

inline constexpr const char* PLIM_CLI = "plim-cli";
inline constexpr const char* PLIM_DESKTOP = "plim-desktop";

// The panel type of every webview we open.
inline constexpr const char* PANEL_TYPE = "plim/a1b2c3d4-0031-4000-a000-000000000031";

struct ToolResult {
    int exit_code = -1;  // -1 when ended by a signal
    std::string out;     // decoded as UTF-8, invalid sequences replaced
    std::string err;
    bool success() const { return exit_code == 0; }
};

// Runs `program` by name from PATH with `args`: no shell, stdin empty, both
// outputs captured whole, no time limit. Throws `Error` with the OS reason
// when it cannot be started.
ToolResult run_tool(const std::string& program, const std::vector<std::string>& args);

// The workspace document (`plim-cli wendral workspace get`'s stdout). Throws the start failure or
// "plim-cli wendral workspace get failed".
std::string wendral_workspace_get();

// Shows `url` in the tab `name` of panel `panel_id` (or refreshes that
// tab). Throws the start failure or "open-or-refresh failed: " + stderr.
void wendral_webview_open_or_refresh(const std::string& name, const std::string& url, const std::string& panel_id,
                                     const std::string& icon);

// Draws attention to tab `name`. Outcome ignored.
void wendral_alert_set(const std::string& name);

// Splits `panel_id` and puts a webview `name` after it, starting from
// `state` ({"url": …}). Throws the start failure or "split failed: " + stderr.
void wendral_workspace_split(const std::string& panel_id, const std::string& name, const std::string& icon,
                             const Json& state);

// Closes tab `name`; the caller reads the result. Throws the start failure.
ToolResult wendral_workspace_remove_tab(const std::string& name);

// The workspace's tab list. Throws the start failure, or the JSON parser's text when
// stdout is not JSON; nothing when the tool fails.
std::optional<Json> wendral_workspace_tabs();

// Closes panel `panel_id`. Outcome ignored.
void wendral_workspace_close_panel(const std::string& panel_id);

// Opens a browser window of `session` with `profile` showing `url`. Throws
// "invoke plim-desktop browser_open_window" or
// "plim-desktop browser_open_window failed: " + stderr.
void desktop_browser_open_window(const std::string& profile, const std::string& session, const std::string& url);

// Evaluates `expr` in the page of `session`'s window. Outcome ignored.
void desktop_browser_eval(const std::string& expr, const std::string& session);

// Closes `session`'s browser window. Outcome ignored.
void desktop_browser_close_window(const std::string& session);

}  // namespace plim
