/*
 * Builds the addresses of the player page, either direct to the loopback port or through the
 * editor's proxy template, and the origins allowed to frame that page; it also opens and closes
 * the surface that shows it. For the Wendral surface, the workspace document is fetched, its leaf
 * panels are collected, and place_webview picks a panel to refresh into or, failing that, a
 * reserved panel to split. For the other surface, a browser window is opened and its audio kicked
 * after a fixed delay. Every outside action goes through the workspace_tools wrappers, whose Error
 * throws open_surface turns into a hint and an event.
 */
#include "surfaces/surfaces.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/access_key.hpp"
#include "base/crypto.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/request_gate.hpp"
#include "base/utf8.hpp"
#include "events/event_log.hpp"
#include "plim_assets.hpp"
#include "surfaces/env_snapshot.hpp"
#include "surfaces/workspace_tools.hpp"

namespace plim {
namespace {

// A string shorter than the suffix never matches, and the size check keeps the compare offset from
// wrapping below zero.
bool ends_with(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Shared by both failures of open_webview_tab: a workspace document that does not parse, and one
// with no usable panel.
const std::string NO_PANEL = "no panel found in workspace";

// Pointers into the parsed document, so valid only while that Json lives; an id may be any JSON
// value, and callers use it only when it is a string.
struct Panel {
    const Json* id;
    const Json* tabs;
};

// Every leaf panel, depth first: arrays in element order, objects in ascending
// key order, a panel before its own members. Iterative, so a deeply nested
// document cannot exhaust the stack.
std::vector<Panel> collect_panels(const Json& doc) {
    std::vector<Panel> panels;
    std::vector<const Json*> todo{&doc};
    while (!todo.empty()) {
        const Json* node = todo.back();
        todo.pop_back();
        if (node->is_object()) {
            const auto type = node->find("type");
            const auto id = node->find("id");
            const auto tabs = node->find("tabs");
            // A panel needs type exactly "leaf", an id of any kind and a tabs array; a matching
            // object is still descended into, so panels nested inside it are found too.
            if (type != node->end() && *type == "leaf" && id != node->end() && tabs != node->end() &&
                tabs->is_array())
                panels.push_back({&*id, &*tabs});
        }
        if (node->is_structured()) {
            const std::size_t mark = todo.size();
            for (const auto& child : *node) todo.push_back(&child);
            // The children's run on the stack is reversed so the first child is popped first:
            // children a, b, c are pushed as a, b, c, become c, b, a, and a comes off the back
            // next.
            std::reverse(todo.begin() + static_cast<std::ptrdiff_t>(mark), todo.end());
        }
    }
    return panels;
}

// Non-object tabs and tabs whose panelType is missing or not a string are skipped; a single
// matching tab reserves the whole panel.
bool holds_reserved_tab(const Panel& p) {
    for (const auto& tab : *p.tabs) {
        if (!tab.is_object()) continue;
        const auto type = tab.find("panelType");
        if (type != tab.end() && type->is_string() &&
            ends_with(type->get_ref<const std::string&>(), RESERVED_TYPE_SUFFIX))
            return true;
    }
    return false;
}

// The kick runs only after the fixed delay, and its wrapper ignores every outcome, so a page not
// yet scriptable simply goes unkicked without any report.
void open_kite_window(const std::string& url, const std::string& session, const std::string& profile) {
    desktop_browser_open_window(profile, session, url);
    std::this_thread::sleep_for(KITE_KICK_DELAY);
    desktop_browser_eval(AUTOPLAY_KICK, session);
}

}  // namespace

// The function-local static is built once, on the first call, and every later call returns the
// same string by reference.
const std::string& icon_data_url() {
    static const std::string url = "data:image/svg+xml;base64," + base64(assets::icon_svg);
    return url;
}

std::string proxied_page_url(std::string_view proxy, std::uint16_t port) {
    static constexpr std::string_view MARKER = "{{port}}";
    const std::string port_text = std::to_string(port);
    std::string url;
    for (auto at = proxy.find(MARKER); at != std::string_view::npos; at = proxy.find(MARKER)) {
        url.append(proxy.substr(0, at)).append(port_text);
        proxy.remove_prefix(at + MARKER.size());
    }
    return url.append(proxy);
}

std::string page_url(std::uint16_t port) {
    // Any value env_utf8 yields for the proxy is used as the template; otherwise the page is
    // addressed directly on the loopback interface.
    if (auto proxy = env_utf8(VSCODE_PROXY_URI)) return proxied_page_url(*proxy, port);
    return "http://127.0.0.1:" + std::to_string(port) + "/";
}

std::string keyed_page_url(std::uint16_t port, std::string_view key) {
    const auto proxy = env_utf8(VSCODE_PROXY_URI);
    // Without a proxy no key is added: the direct address is returned just as page_url builds it.
    if (!proxy) return page_url(port);
    return keyed_proxied_page_url(*proxy, port, key);
}

std::string keyed_proxied_page_url(std::string_view proxy, std::uint16_t port, std::string_view key) {
    std::string url = proxied_page_url(proxy, port);
    // Without a key there is nothing to carry (a player that has lost its key file).
    if (key.empty()) return url;
    // Before any fragment, after any query the proxy address has of its own.
    const auto fragment = url.find('#');
    const std::string tail = fragment == std::string::npos ? "" : url.substr(fragment);
    // std::min turns a missing fragment (npos) into the full length, since resize(npos) would
    // throw.
    url.resize(std::min(fragment, url.size()));
    url += url.find('?') == std::string::npos ? '?' : '&';
    return fmt::format("{}{}={}{}", url, ACCESS_KEY_PARAM, key, tail);
}

std::vector<std::string> editor_frame_origins() {
    const auto proxy = env_utf8(VSCODE_PROXY_URI);
    if (!proxy) return {};
    return editor_frame_origins_of(*proxy);
}

std::vector<std::string> editor_frame_origins_of(std::string_view proxy) {
    static constexpr std::string_view PORT_MARK = "{{port}}";
    std::string url(proxy);
    const auto scheme_end = url.find("://");
    // A template without "://" has no origin to offer, so nothing may frame the page.
    if (scheme_end == std::string::npos) return {};
    const std::size_t host_at = scheme_end + 3;
    // The host ends at the first "/", "?" or "#" after the scheme, or at the end of the text.
    const std::size_t host_end = std::min(url.find_first_of("/?#", host_at), url.size());
    if (const auto mark = url.find(PORT_MARK, host_at); mark != std::string::npos && mark < host_end) {
        // "http://{{port}}.localhost:8080/": the page is at a host of its own
        // (its own origin), the editor at the host without that label.
        const auto label = url.rfind('.', mark);
        const std::size_t from = label == std::string::npos || label < host_at ? host_at : label + 1;
        const auto dot = url.find('.', mark);
        // A marker in the host's last label, or followed by ":" instead of ".", has no dot after
        // it inside the host, so no editor origin can be derived and the list is empty.
        if (dot == std::string::npos || dot >= host_end) return {};
        url.erase(from, dot + 1 - from);
    }
    for (auto at = url.find(PORT_MARK); at != std::string::npos; at = url.find(PORT_MARK))
        url.replace(at, PORT_MARK.size(), "1");
    const auto origin = url_origin(url);
    if (!origin) return {};
    // As a browser writes an origin: no port when it is the scheme's own.
    const bool default_port = origin->port == (origin->scheme == "https" ? 443 : 80);
    return {default_port ? fmt::format("{}://{}", origin->scheme, origin->host)
                         : fmt::format("{}://{}:{}", origin->scheme, origin->host, origin->port)};
}

// Candidates are panels with no reserved tab. The one whose id equals focusedPanelId wins, else
// the first in collection order. A chosen panel with a non-string id falls through to the split
// branch instead of refreshing.
WebviewPlacement place_webview(const Json& workspace) {
    const auto panels = collect_panels(workspace);
    std::vector<const Panel*> candidates;
    for (const auto& p : panels)
        if (!holds_reserved_tab(p)) candidates.push_back(&p);

    const Panel* target = nullptr;
    if (workspace.is_object()) {
        const auto focused = workspace.find("focusedPanelId");
        if (focused != workspace.end() && focused->is_string())
            for (const Panel* c : candidates)
                if (*c->id == *focused) {
                    target = c;
                    break;
                }
    }
    if (!target && !candidates.empty()) target = candidates.front();
    if (target && target->id->is_string()) return {WebviewPlacement::Action::Refresh, target->id->get<std::string>()};

    for (const auto& p : panels)
        if (holds_reserved_tab(p)) {
            if (p.id->is_string()) return {WebviewPlacement::Action::Split, p.id->get<std::string>()};
            // Only the first reserved panel in collection order is tried; a non-string id there
            // gives None rather than a look at later ones.
            break;
        }
    return {};
}

void open_webview_tab(const std::string& url, const std::string& title) {
    const std::string workspace = wendral_workspace_get();
    // The initial state is used only on the split path, where the new panel starts on url; tool
    // failures in either path propagate as Error.
    const Json state = {{"url", url}};
    const auto doc = parse_json(workspace);
    if (!doc) throw Error(NO_PANEL);
    const auto place = place_webview(*doc);
    switch (place.action) {
        case WebviewPlacement::Action::Refresh:
            wendral_webview_open_or_refresh(title, url, place.panel_id, icon_data_url());
            wendral_alert_set(title);
            return;
        case WebviewPlacement::Action::Split:
            // A new panel announces itself; no alert.
            wendral_workspace_split(place.panel_id, title, icon_data_url(), state);
            return;
        case WebviewPlacement::Action::None:
            throw Error(NO_PANEL);
    }
}

void open_surface(Surface surface, const std::string& url, const std::string& kite_session,
                  const std::string& kite_profile) {
    try {
        if (surface == Surface::Wendral) open_webview_tab(url, PLAYER_TAB_TITLE);
        else open_kite_window(url, kite_session, kite_profile);
    } catch (const Error& e) {
        // Playback goes on without the surface: the human can still visit the page.
        fmt::print(stderr, "Hint: could not open {} surface ({}) — visit {} manually\n", surface_name(surface),
                   terminal_text(e.what()), terminal_text(url));
        // The event keeps the raw error text, while the printed hint passes both the error and the
        // url through terminal_text.
        append_event(kind::OPEN_SURFACE_FAILED, {{field::SURFACE, surface_name(surface)}, {field::ERROR, e.what()}});
    }
}

void close_player_tab() {
    const ToolResult removed = wendral_workspace_remove_tab(PLAYER_TAB_TITLE);
    // A removal counts as done only when it succeeded and neither output stream carries the
    // refusal text, so a refusal is caught even if the exit status is success.
    const bool refused = removed.out.find(REMOVE_REFUSED) != std::string::npos ||
                         removed.err.find(REMOVE_REFUSED) != std::string::npos;
    if (removed.success() && !refused) return;

    // The workspace will not lose its last tab: close the player's panel instead.
    const auto tabs = wendral_workspace_tabs();
    // An unlistable workspace or a listing of unexpected shape ends quietly; Error escapes only
    // from starting the tool or from parsing its output.
    if (!tabs || !tabs->is_object()) return;
    const auto list = tabs->find("tabs");
    if (list == tabs->end() || !list->is_array()) return;
    for (const auto& tab : *list) {
        if (!tab.is_object()) continue;
        const auto name = tab.find("name");
        if (name == tab.end() || *name != PLAYER_TAB_TITLE) continue;
        const auto panel = tab.find("panelId");
        if (panel != tab.end() && panel->is_string()) wendral_workspace_close_panel(panel->get<std::string>());
        // Only the first tab named after the player is looked at: its panel is closed when panelId
        // is a string, and the loop ends either way.
        return;
    }
}

void close_kite_window(const std::string& kite_session) { desktop_browser_close_window(kite_session); }

}  // namespace plim
