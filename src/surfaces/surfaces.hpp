#pragma once
// Play surfaces: the address under which a loopback page is reachable from the
// human's side, and opening, refreshing and closing the tab or window that
// shows it.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "config/surface.hpp"

namespace plim {

inline constexpr const char* PLAYER_TAB_TITLE = "TTS Player";
inline constexpr const char* PLAYGROUND_TAB_TITLE = "TTS Playground";

// A panel holding a tab of this kind is never used for our tabs; it is the one
// split when no other panel exists.
inline constexpr const char* RESERVED_TYPE_SUFFIX = "eeee-4000-a000-00000000000e";

// Starts the page's audio only if it has never played.
inline constexpr const char* AUTOPLAY_KICK =
    "(function(){var el=document.querySelector('audio');if(el&&el.paused&&!el.ended&&el.currentTime===0)el.play();})()";

// A fresh browser window needs a moment before its page can be scripted.
inline constexpr std::chrono::milliseconds KITE_KICK_DELAY{1500};

inline constexpr const char* REMOVE_REFUSED = "Cannot remove all tabs";

// "data:image/svg+xml;base64," + the icon document; built on first use rather
// than at every process start.
const std::string& icon_data_url();

// $VSCODE_PROXY_URI with every "{{port}}" replaced, else http://127.0.0.1:<port>/.
std::string page_url(std::uint16_t port);

// An editor proxy address (a URL template) with every "{{port}}" replaced.
std::string proxied_page_url(std::string_view proxy, std::uint16_t port);

// page_url, and when it goes through the editor's proxy, with the page's
// access key in its query: behind a proxy the document itself is only
// served with the key (every page under the proxy shares one origin).
std::string keyed_page_url(std::uint16_t port, std::string_view key);

// The same under a given editor proxy address.
std::string keyed_proxied_page_url(std::string_view proxy, std::uint16_t port, std::string_view key);

// Where our pages may be framed besides their own origin: the editor that
// shows them through its proxy (the proxy's origin, and for a proxy that puts
// the port in the host name, the editor's origin without it). Empty without
// $VSCODE_PROXY_URI: a page opened directly is not framed.
std::vector<std::string> editor_frame_origins();

// The same for a given editor proxy address.
std::vector<std::string> editor_frame_origins_of(std::string_view proxy);

// Where open_webview_tab puts a tab, decided from the workspace document.
struct WebviewPlacement {
    enum class Action { Refresh, Split, None } action = Action::None;
    std::string panel_id;
};
WebviewPlacement place_webview(const Json& workspace);

// Shows `url` in the webview tab `title` (refreshing it if it exists). Throws
// `Error` with the text to report.
void open_webview_tab(const std::string& url, const std::string& title);

// Opens the player page on `surface`. Failures become a hint on stderr and an
// "open_surface_failed" event; nothing is thrown.
void open_surface(Surface surface, const std::string& url, const std::string& kite_session,
                  const std::string& kite_profile);

// Removes the "TTS Player" tab, closing its panel when the workspace refuses
// to lose its last tab. Throws `Error`; every caller ignores it.
void close_player_tab();

// Closes the kite session's window; never reports anything.
void close_kite_window(const std::string& kite_session);

}  // namespace plim
