// A stand-in for plim-cli's `wendral` commands, so the Wendral surface works
// on a bare machine. The workspace starts as one leaf panel holding a
// terminal tab; every webview tab is a Chromium of its own (see
// standin_browser.hpp), one per tab title.
//
//   plim-cli wendral workspace get | tabs
//   plim-cli wendral webview open-or-refresh --name N --url U --panel-id P [--panel-type T] [--display-icon I]
//   plim-cli wendral alert set --name N
//   plim-cli wendral workspace split --panel-id P --display-name N --initial-state '{"url":U}' [...]
//   plim-cli wendral workspace remove-tab --name N
//   plim-cli wendral workspace close-panel P
//   plim-cli standin-close-all        (ends every stand-in browser, resets the workspace)
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "standin_browser.hpp"

namespace {

using plim::Json;

// The panel type of the Terminal tab that every new workspace starts with.
const char* const TERMINAL_TYPE = "wendral/terminal";

// A failure the caller sees on stderr with exit status 1.
struct Refusal : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// All workspace state lives in this one JSON file under the shared state root.
std::filesystem::path workspace_file() { return standin::state_root() / "wendral.json"; }

// next_panel starts at 2 because panel-1 already exists, so the first split makes panel-2.
Json fresh_workspace() {
    return {{"focused", "panel-1"},
            {"next_panel", 2},
            {"panels", Json::array({{{"id", "panel-1"},
                                     {"tabs", Json::array({{{"name", "Terminal"}, {"panelType", TERMINAL_TYPE}}})}}})}};
}

// A missing or unreadable file, invalid JSON, or an object without a panels array all give a fresh
// workspace. Nothing is written back until a command saves.
Json load_workspace() {
    auto j = plim::parse_json(plim::try_read_file(workspace_file()).value_or(""));
    if (!j || !j->is_object() || !(*j)["panels"].is_array()) return fresh_workspace();
    return *j;
}

void save_workspace(const Json& ws) { plim::write_file(workspace_file(), plim::dump_compact(ws)); }

// Browsers are keyed by tab title, so opening a title again reaches the same browser.
std::string browser_key(const std::string& title) { return "wendral:" + title; }

// Reports only each tab's name and type; a stored url is left out of the layout.
Json leaf(const Json& panel) {
    Json tabs = Json::array();
    for (const auto& t : panel["tabs"]) tabs.push_back({{"name", t["name"]}, {"panelType", t["panelType"]}});
    return {{"type", "leaf"}, {"id", panel["id"]}, {"tabs", tabs}};
}

// Returns the first panel whose id matches, or null when none does.
Json* find_panel(Json& ws, const std::string& id) {
    for (auto& p : ws["panels"])
        if (p["id"] == id) return &p;
    return nullptr;
}

// The tab titled `name`: its panel and index, or nothing.
std::optional<std::pair<Json*, std::size_t>> find_tab(Json& ws, const std::string& name) {
    // Titles are searched across every panel, and the first match wins.
    for (auto& p : ws["panels"])
        for (std::size_t i = 0; i < p["tabs"].size(); ++i)
            if (p["tabs"][i]["name"] == name) return std::make_pair(&p, i);
    return std::nullopt;
}

// Reads "--key value" pairs from `from` on, with a repeated key keeping its last value. For
// {"--name","N","--url"} the loop reads --name, stops short of the unpaired --url, and the odd
// count then throws.
std::map<std::string, std::string> options(const std::vector<std::string>& args, std::size_t from) {
    std::map<std::string, std::string> out;
    for (std::size_t i = from; i + 1 < args.size(); i += 2) {
        if (args[i].rfind("--", 0) != 0) throw std::invalid_argument("unexpected argument " + args[i]);
        out[args[i].substr(2)] = args[i + 1];
    }
    if ((args.size() - from) % 2 != 0) throw std::invalid_argument("option without a value: " + args.back());
    return out;
}

std::string required(const std::map<std::string, std::string>& opts, const std::string& name) {
    const auto it = opts.find(name);
    // Reported as invalid_argument, which main turns into exit status 2.
    if (it == opts.end()) throw std::invalid_argument("missing --" + name);
    return it->second;
}

// The browser is opened or refreshed first. A tab with the same title anywhere only gets its url
// updated and keeps its panel and type; only a new title adds a tab to the given panel.
void open_tab(Json& ws, Json& panel, const std::string& name, const std::string& url, const std::string& type) {
    standin::open_browser(browser_key(name), url);
    if (auto found = find_tab(ws, name)) {
        (*found->first)["tabs"][found->second]["url"] = url;
        return;
    }
    panel["tabs"].push_back({{"name", name}, {"panelType", type}, {"url", url}});
}

std::size_t tab_count(const Json& ws) {
    std::size_t n = 0;
    for (const auto& p : ws["panels"]) n += p["tabs"].size();
    return n;
}

// The arguments here start after "wendral". Commands match as a prefix of the arguments, so extra
// words are ignored except by close-panel, which checks the count.
int wendral(const std::vector<std::string>& a) {
    auto is = [&](std::initializer_list<const char*> words) {
        if (a.size() < words.size()) return false;
        std::size_t i = 0;
        for (const char* w : words)
            if (a[i++] != w) return false;
        return true;
    };
    // Held for the whole command, covering the load, the change and the save together.
    standin::StateLock lock;
    Json ws = load_workspace();

    if (is({"workspace", "get"})) {
        Json layout;
        // One panel is shown as a bare leaf; several are shown as one horizontal split whose
        // leaves keep the panels' order.
        if (ws["panels"].size() == 1) {
            layout = leaf(ws["panels"][0]);
        } else {
            layout = {{"type", "split"}, {"direction", "horizontal"}, {"children", Json::array()}};
            for (const auto& p : ws["panels"]) layout["children"].push_back(leaf(p));
        }
        fmt::print("{}\n", plim::dump_pretty(Json{{"focusedPanelId", ws["focused"]}, {"layout", layout}}));
        return 0;
    }
    if (is({"workspace", "tabs"})) {
        Json tabs = Json::array();
        for (const auto& p : ws["panels"])
            for (const auto& t : p["tabs"])
                tabs.push_back({{"name", t["name"]}, {"panelId", p["id"]}, {"panelType", t["panelType"]}});
        fmt::print("{}\n", plim::dump_compact(Json{{"tabs", tabs}}));
        return 0;
    }
    if (is({"webview", "open-or-refresh"})) {
        const auto opts = options(a, 2);
        const std::string name = required(opts, "name"), panel_id = required(opts, "panel-id");
        Json* panel = find_panel(ws, panel_id);
        if (!panel) throw Refusal("no panel with id " + panel_id);
        // Defaults to "webview". The url is checked only after the panel is found, so a bad panel
        // id is reported before a missing url.
        const auto type = opts.count("panel-type") ? opts.at("panel-type") : std::string("webview");
        open_tab(ws, *panel, name, required(opts, "url"), type);
        save_workspace(ws);
        return 0;
    }
    // Only checks that the tab exists; nothing is changed or saved.
    if (is({"alert", "set"})) {
        const std::string name = required(options(a, 2), "name");
        if (!find_tab(ws, name)) throw Refusal("no tab named " + name);
        return 0;
    }
    if (is({"workspace", "split"})) {
        const auto opts = options(a, 2);
        // The named panel only needs to exist: the new panel is appended at the top level, not
        // nested under it.
        if (!find_panel(ws, required(opts, "panel-id"))) throw Refusal("no panel with id " + opts.at("panel-id"));
        const auto state = plim::parse_json(required(opts, "initial-state"));
        if (!state || !state->is_object() || !(*state)["url"].is_string())
            throw std::invalid_argument("--initial-state needs {\"url\": …}");
        // Ids come from a counter that only grows, so an id is never reused after its panel
        // closes.
        const std::string id = fmt::format("panel-{}", ws["next_panel"].get<int>());
        ws["next_panel"] = ws["next_panel"].get<int>() + 1;
        ws["panels"].push_back({{"id", id}, {"tabs", Json::array()}});
        const auto type = opts.count("panel-type") ? opts.at("panel-type") : std::string("webview");
        // If the display name is already a tab title, open_tab updates that tab, and the new panel
        // stays empty.
        open_tab(ws, ws["panels"].back(), required(opts, "display-name"), (*state)["url"], type);
        save_workspace(ws);
        return 0;
    }
    if (is({"workspace", "remove-tab"})) {
        const std::string name = required(options(a, 2), "name");
        const auto found = find_tab(ws, name);
        if (!found) throw Refusal("no tab named " + name);
        // Counts tabs in every panel: the last tab cannot go, yet a panel may be left with none.
        if (tab_count(ws) == 1) throw Refusal("Cannot remove all tabs");
        standin::close_browser(browser_key(name));
        auto& tabs = (*found->first)["tabs"];
        tabs.erase(tabs.begin() + static_cast<std::ptrdiff_t>(found->second));
        save_workspace(ws);
        return 0;
    }
    // Needs exactly one panel id after the two command words.
    if (is({"workspace", "close-panel"}) && a.size() == 3) {
        Json* panel = find_panel(ws, a[2]);
        if (!panel) throw Refusal("no panel with id " + a[2]);
        // Ends the browser of each tab in the panel before the panel itself is dropped.
        for (const auto& t : (*panel)["tabs"]) standin::close_browser(browser_key(t["name"]));
        auto& panels = ws["panels"];
        for (auto it = panels.begin(); it != panels.end(); ++it)
            if ((*it)["id"] == a[2]) {
                panels.erase(it);
                break;
            }
        // Closing the last panel resets to the starting workspace, so the counter starts again at
        // 2; otherwise focus moves to the first remaining panel if the closed one had it.
        if (panels.empty()) ws = fresh_workspace();
        else if (ws["focused"] == a[2]) ws["focused"] = panels[0]["id"];
        save_workspace(ws);
        return 0;
    }
    // Exits with status 2, through the invalid_argument handler in main.
    throw std::invalid_argument("unknown command");
}

}  // namespace

// Exit statuses: a Refusal prints its bare message with status 1, a usage error is prefixed
// "plim-cli:" with status 2, and any other exception gives status 1.
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 1 && args[0] == "standin-close-all") {
            standin::StateLock lock;
            standin::log_line("plim-cli standin-close-all");
            standin::close_all_browsers();
            std::error_code ec;
            // The error_code form means that a missing file is not an error; the next command then
            // starts from a fresh workspace.
            std::filesystem::remove(workspace_file(), ec);
            return 0;
        }
        if (args.empty() || args[0] != "wendral") throw std::invalid_argument("only the wendral commands exist here");
        {
            // This lock covers only the log line and is released before wendral takes its own.
            standin::StateLock lock;
            standin::log_line(plim::dump_compact(Json{{"tool", "plim-cli"}, {"argv", args}}));
        }
        return wendral(std::vector<std::string>(args.begin() + 1, args.end()));
    } catch (const Refusal& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "plim-cli: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "plim-cli: %s\n", e.what());
        return 1;
    }
}
