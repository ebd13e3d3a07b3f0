#include "player/player_server.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/access_key.hpp"
#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/request_gate.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "events/event_log.hpp"
#include "player/supervision.hpp"
#include "surfaces/env_snapshot.hpp"
#include "surfaces/surfaces.hpp"

namespace plim {
namespace {

constexpr std::uint64_t POLL_AGE_NEVER = 999999999;
constexpr std::string_view PROXY_PREFIX = "/proxy/";
constexpr std::string_view RANGE_UNIT = "bytes=";
constexpr std::string_view VERSION_MARK = "{{VERSION}}";
constexpr std::string_view KEY_MARK = "{{KEY}}";
constexpr std::string_view FRAME_MARK = "{{FRAME_ORIGINS}}";
// Loopback names the player answers to, with its own port.
constexpr std::string_view LOOPBACK_NAMES[] = {"127.0.0.1", "localhost", "[::1]"};
// Every connection comes from loopback, so the cap per client address is the
// cap on all of them; far above what the page and the commands open.
constexpr unsigned PLAYER_MAX_CONNECTIONS = 128;
// Longest a page with nothing to play is held in its poll waiting for news:
// well under the page's poll interval, so it still polls as often.
constexpr std::chrono::milliseconds POLL_HOLD{450};
// Threads that hold polls: one per open page, a few pages at most.
constexpr unsigned POLL_HOLD_THREADS = 3;

// Distinct refused page addresses logged per drainer; a flood of made-up
// names does not flood the log.
constexpr std::size_t PAGE_REFUSALS_LOGGED = 16;

// A decimal unsigned 64-bit number: an optional "+", then digits only.
std::optional<std::uint64_t> parse_u64_strict(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Header bytes that are not UTF-8 cannot form a valid range anyway.
std::string_view trim(std::string_view s) { return is_valid_utf8(s) ? trim_white_space(s) : s; }

// A string member of the hand-written /state body: double quotes become
// apostrophes; backslashes, control characters and stray bytes are escaped or
// replaced as well, so the body stays valid JSON.
void append_state_string(std::string& out, std::string_view text) {
    for (const char c : utf8_lossy(text)) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"')
            out += '\'';
        else if (c == '\\')
            out += "\\\\";
        else if (u < 0x20)
            out += fmt::format("\\u{:04x}", u);
        else
            out += c;
    }
}

// The route a path names: the page routes are exact, every other route may come
// with or without its leading "/". "" names no route.
std::string_view route_of(std::string_view path) {
    if (path.empty() || path == "/" || path == "/index.html") return "/";
    if (path == "index.html") return "";
    if (path.front() == '/') path.remove_prefix(1);
    return path;
}

HttpReply json_reply(std::string body) { return HttpReply::text(200, "application/json", std::move(body)); }
HttpReply ok_reply() { return json_reply(R"({"ok":true})"); }
HttpReply not_found() { return HttpReply::text(404, "text/plain", "not found"); }
HttpReply forbidden() { return HttpReply::text(403, "text/plain", "forbidden"); }

bool is_skip_command(std::string_view cmd) {
    constexpr std::string_view SKIP = "skip";
    return std::equal(cmd.begin(), cmd.end(), SKIP.begin(), SKIP.end(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
}

// Skips clip `id` when it is the one playing and not yet judged; the reply
// names the clip skipped, or null.
HttpReply skip_reply(PlayerState& state, std::uint64_t id) {
    const CurrentClip clip = state.current();
    const bool skipped = clip.id == id && state.request_skip(id);
    return json_reply(dump_compact(Json{{"ok", true}, {"skipped", skipped ? Json(clip.name) : Json()}}));
}

// The refused page document as a person sees it: where to open the player
// instead. It names no key: whoever asked may be any page.
std::string html_text(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else if (c == '"')
            out += "&quot;";
        else
            out += c;
    }
    return out;
}

HttpReply page_refused_reply(const PlayerGate& gate) {
    std::string where = fmt::format(R"(<a href="http://127.0.0.1:{0}/">http://127.0.0.1:{0}/</a> on this machine)",
                                    gate.port);
    if (gate.behind_proxy) {
        where = "the address the editor's player tab was given (run <code>plim-tts reopen</code>)";
        // The names it answers to there; each still wants the key the tab is given.
        std::string names;
        for (const auto& e : gate.editors) {
            if (e.page.empty()) continue;
            names += names.empty() ? "; it answers at " : " or ";
            names += "<code>" + html_text(e.page) + "</code>";
        }
        where += names;
    }
    HttpReply r = HttpReply::text(
        403, "text/html; charset=utf-8",
        fmt::format("<!doctype html><meta charset=\"utf-8\"><title>plim-tts player</title>"
                    "<h1>Not this address</h1><p>The player does not answer to the address this page was opened "
                    "at. Open it at {}.</p>\n",
                    where));
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

// The page addresses refused so far, from the serving thread and the threads
// that hold polls alike.
class RefusalsTold {
public:
    // True the first time, while fewer than PAGE_REFUSALS_LOGGED are known.
    bool first_time(const std::string& what) {
        std::lock_guard lock(mu_);
        return told_.size() < PAGE_REFUSALS_LOGGED && told_.insert(what).second;
    }

private:
    std::mutex mu_;
    std::set<std::string> told_;
};

// The page instance a request comes from; "" for a client that names none.
std::string_view page_of(std::string_view query) { return query_value(query, PAGE_PARAM).value_or(""); }

// The beacon comes from the playing page and is about the current clip, or
// names no clip at all.
bool counts(const PlayerState& state, std::string_view query) {
    if (!state.is_playing_page(page_of(query))) return false;
    const std::uint64_t id = query_uint(query, "id").value_or(0);
    return id == 0 || id == state.current_id();
}

HttpReply serve_audio(PlayerState& state, const HttpRequest& request, std::string_view query) {
    const CurrentClip clip = state.current();
    const std::uint64_t asked = query_uint(query, "id").value_or(0);
    if (clip.id == 0 || (asked != 0 && asked != clip.id)) return HttpReply::text(409, "text/plain", "stale clip");

    const std::uint64_t len = clip.audio->size();
    std::optional<ByteRange> range;
    if (len > 0)
        if (const auto header = request.header("Range")) range = parse_byte_range(*header, len);

    HttpReply reply;
    reply.shared_body = clip.audio;
    if (range) {
        const std::uint64_t last = std::min(range->end, len - 1);
        reply.status = 206;
        reply.headers = {{"Content-Type", "audio/mpeg"},
                         {"Accept-Ranges", "bytes"},
                         {"Content-Range", fmt::format("bytes {}-{}/{}", range->start, last, len)},
                         {"Cache-Control", "no-store"}};
        reply.shared_offset = range->start;
        reply.shared_length = last - range->start + 1;
    } else {
        reply.status = 200;
        reply.headers = {{"Content-Type", "audio/mpeg"},
                         {"Accept-Ranges", "bytes"},
                         {"Content-Length", std::to_string(len)},
                         {"Cache-Control", "no-store"}};
        reply.shared_length = len;
    }
    if (reply.shared_length > 0) state.mark_audio_served(clip.id);
    return reply;
}

// Records the poll; true when the asking page is the playing one. Only its
// position counts: a second page looking on reports nothing.
bool apply_poll(PlayerState& state, std::string_view query, std::uint64_t now_ms) {
    state.last_poll_ms = now_ms;
    const auto quiet = static_cast<std::uint64_t>(LIVE_POLL_AGE.count());
    if (!state.claim_playing_page(page_of(query), now_ms, quiet)) return false;
    const std::uint64_t id = query_uint(query, "id").value_or(0);
    if (id == 0 || id != state.current_id()) return true;
    if (const auto t = query_ms(query, "t"); t && *t != 0) {
        state.raise_reached(*t);
        state.last_ms = *t;
    }
    if (const auto dur = query_number(query, "dur"); dur && *dur > 0) state.dur_ms = saturating_u64(*dur * 1000.0);
    if (const auto done = query_number(query, "done"); done && *done >= 1) {
        state.raise_reached(state.dur_ms.load());
        state.done = true;
    }
    // Every poll tells anew; a page that does not say is not paused.
    const auto paused = query_number(query, "paused");
    state.paused = paused && *paused >= 1;
    return true;
}

}  // namespace

std::string_view strip_proxy_prefix(std::string_view path) {
    if (!path.starts_with(PROXY_PREFIX)) return path;
    std::size_t i = PROXY_PREFIX.size();
    while (i < path.size() && path[i] >= '0' && path[i] <= '9') ++i;
    if (i < path.size() && path[i] == '/') return path.substr(i);
    return path;
}

std::optional<double> parse_decimal(std::string_view text) {
    // from_chars takes no leading "+", which a decimal number may carry.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    if (ptr != text.data() + text.size()) return std::nullopt;
    // Out of range is still a number: strtod tells overflow (±HUGE_VAL) from
    // underflow (about 0), which is all the saturation needs.
    if (ec == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
    if (ec != std::errc()) return std::nullopt;
    return value;
}

std::uint64_t saturating_u64(double value) {
    if (std::isnan(value) || value <= 0) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

std::optional<double> query_number(std::string_view query, std::string_view key) {
    const auto v = query_value(query, key);
    if (!v) return std::nullopt;
    return parse_decimal(*v);
}

std::optional<std::uint64_t> query_uint(std::string_view query, std::string_view key) {
    const auto v = query_number(query, key);
    if (!v) return std::nullopt;
    return saturating_u64(*v);
}

std::optional<std::uint64_t> query_ms(std::string_view query, std::string_view key) {
    const auto v = query_number(query, key);
    if (!v) return std::nullopt;
    return saturating_u64(*v * 1000.0);
}

std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t len) {
    value = trim(value);
    if (len == 0 || !value.starts_with(RANGE_UNIT)) return std::nullopt;
    const std::string_view spec = value.substr(RANGE_UNIT.size());
    if (spec.find(',') != std::string_view::npos) return std::nullopt;
    const auto dash = spec.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view first = trim(spec.substr(0, dash));
    const std::string_view second = trim(spec.substr(dash + 1));

    ByteRange r;
    if (!first.empty()) {
        const auto start = parse_u64_strict(first);
        if (!start) return std::nullopt;
        r.start = *start;
        if (second.empty()) {
            r.end = len - 1;
        } else {
            const auto end = parse_u64_strict(second);
            if (!end) return std::nullopt;
            r.end = *end;
        }
    } else {
        const auto n = parse_u64_strict(second);
        if (!n || *n == 0) return std::nullopt;
        r.start = *n > len ? 0 : len - *n;
        r.end = len - 1;
    }
    if (r.end < r.start || r.start >= len) return std::nullopt;
    return r;
}

std::string render_state(const PlayerState& state, std::uint64_t now_ms) {
    const std::string name = state.current().name;
    const std::string timeline = join_timeline(state.timeline());
    const auto age = state.poll_age_ms(now_ms);
    const std::uint64_t poll_age = (!age || *age > POLL_AGE_NEVER) ? POLL_AGE_NEVER : *age;

    std::string out = fmt::format(R"({{"dur_ms":{},"reached_ms":{},"last_ms":{},"done":{},"err":{},"clip":")",
                                  state.dur_ms.load(), state.reached_ms.load(), state.last_ms.load(),
                                  state.done.load(), state.err.load());
    append_state_string(out, name);
    out += fmt::format(R"(","served":{},"queued":{},"poll_age_ms":{},"timeline":")", state.served.load(),
                       state.queued.load(), poll_age);
    append_state_string(out, timeline);
    out += fmt::format(R"(","paused":{},"idle":{}}})", state.paused.load(), state.idle());
    return out;
}

std::string render_poll(const PlayerState& state, bool playing_here) {
    const CurrentClip clip = state.current();
    // One snapshot of both: the page runs the command of the seq it is told.
    auto [command, seq] = state.command_and_seq();
    Json poll = Json::object();
    poll["cmd"] = std::move(command);
    // Beyond what every page reads: whether the clip is already over (a page
    // that meets it afresh shows the idle state instead of playing it again),
    // where the listener last was in it (a reloaded page resumes there, not
    // at 0:00, nor at the furthest point reached if they went back) and
    // whether they had paused it (it then stays paused).
    const bool over = clip.id != 0 && state.decided_id.load() == clip.id;
    poll["elsewhere"] = clip.id != 0 && !over && !playing_here;
    poll["ended"] = over;
    // Only when they say something: the listener's hold (its end, for the
    // page to say so) and a skip of this clip (every page stops it).
    if (const std::uint64_t hold_until = state.hold_until_ms.load(); hold_until != 0)
        poll["hold_until_ms"] = hold_until;
    if (clip.id != 0 && state.skip_id.load() == clip.id) poll["skipped"] = true;
    poll["paused"] = !over && state.paused.load();
    poll["resume_s"] = over ? 0.0 : static_cast<double>(state.last_ms.load()) / 1000.0;
    poll["id"] = clip.id;
    poll["label"] = clip.label;
    poll["meta"] = clip.meta;
    poll["queued"] = state.queued.load();
    poll["seq"] = seq;
    poll["title"] = clip.name;
    poll["words"] = parse_json(clip.words).value_or(Json::array());
    // A clip still being synthesized: the page plays what has arrived and
    // takes more as `bytes` grows, ending it only once `growing` is false.
    poll["growing"] = clip.growing;
    poll["bytes"] = clip.audio->size();
    return dump_compact(poll);
}

std::string build_page_text(std::string_view page, std::string_view key,
                            const std::vector<std::string>& frame_origins) {
    const std::string origins = dump_compact(Json(frame_origins));
    const std::pair<std::string_view, std::string_view> marks[] = {
        {VERSION_MARK, VERSION}, {KEY_MARK, key}, {FRAME_MARK, origins}};
    std::string out;
    out.reserve(page.size());
    while (true) {
        auto at = std::string_view::npos;
        const std::pair<std::string_view, std::string_view>* found = nullptr;
        for (const auto& mark : marks)
            if (const auto pos = page.find(mark.first); pos < at) {
                at = pos;
                found = &mark;
            }
        out.append(page.substr(0, at));
        if (!found) return out;
        out += found->second;
        page.remove_prefix(at + found->first.size());
    }
}

std::string timeline_entry(std::string_view query) {
    std::string out;
    while (true) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        const std::string_view name = pair.substr(0, eq);
        if (eq == std::string_view::npos || (name != ACCESS_KEY_PARAM && name != PAGE_PARAM)) {
            if (!out.empty()) out += '&';
            out += pair;
        }
        if (amp == std::string_view::npos) return out;
        query.remove_prefix(amp + 1);
    }
}

// The Host a request names is ours: a loopback name with our port, or the
// host of an editor address the page is served at.
bool names_us(const PlayerGate& gate, const std::optional<HostHeader>& host) {
    if (!host) return false;
    if (host->port == gate.port &&
        std::find(std::begin(LOOPBACK_NAMES), std::end(LOOPBACK_NAMES), host->name) != std::end(LOOPBACK_NAMES))
        return true;
    return std::any_of(gate.editors.begin(), gate.editors.end(),
                       [&](const EditorAddress& e) { return host->name == e.host; });
}

// An Origin that is neither our own nor an editor's whose page may call us.
bool foreign_to_us(const PlayerGate& gate, const HttpRequest& request) {
    if (gate.editors.empty()) return is_foreign_origin(request, std::nullopt);
    return std::all_of(gate.editors.begin(), gate.editors.end(),
                       [&](const EditorAddress& e) { return is_foreign_origin(request, e.origin); });
}

std::optional<std::string_view> page_refusal(const PlayerGate& gate, const HttpRequest& request) {
    const RequestTarget target = split_target(request.target);
    if (request.method != "GET" || route_of(strip_proxy_prefix(target.path)) != "/") return std::nullopt;
    const auto refused = refuse_player_request(gate, request);
    if (!refused) return std::nullopt;
    const auto host = request_host(request);
    const bool known_host = names_us(gate, host);
    return known_host ? std::string_view("no key") : std::string_view("unknown host");
}

std::optional<HttpReply> refuse_player_request(const PlayerGate& gate, const HttpRequest& request) {
    // No route here speaks WebSocket; a handshake is a page of any origin
    // knocking without fetch metadata.
    if (asks_upgrade(request)) return forbidden();
    // A page from any site can make the browser send requests here, and a
    // rebinding name can make them same-origin; only our own names count.
    const auto host = request_host(request);
    const bool known_host = names_us(gate, host);
    const RequestTarget target = split_target(request.target);
    const std::string_view path = strip_proxy_prefix(target.path);
    const bool page_route = request.method == "GET" && route_of(path) == "/";
    if (!known_host) return page_route ? page_refused_reply(gate) : forbidden();
    if (foreign_to_us(gate, request)) return forbidden();
    // The page document may load in a frame of another origin (the editor's
    // webview); everything it then asks for is same-origin and carries the
    // key the document holds. Nothing else proves a request is the page's:
    // through a proxy under a non-loopback name a browser sends no fetch
    // metadata at all.
    if (route_of(path) == "/" && !gate.behind_proxy &&
        is_direct_owner_request(request, gate.port, path.size() != target.path.size()))
        return std::nullopt;
    if (route_of(path) != "/" && is_foreign_fetch(request)) return forbidden();
    if (!access_key_matches(gate.key, query_value(target.query, ACCESS_KEY_PARAM)))
        return page_route ? page_refused_reply(gate) : forbidden();
    return std::nullopt;
}

HttpReply handle_player_request(PlayerState& state, const PageDocument& page, const HttpRequest& request,
                                std::uint64_t now_ms) {
    if (request.method != "GET") return not_found();
    const RequestTarget target = split_target(request.target);
    const std::string_view route = route_of(strip_proxy_prefix(target.path));
    const std::string_view query = target.query;

    if (route == "/") return page_document_reply(page, request);
    if (route == "poll") {
        // News from here on counts: read before the poll is recorded.
        const std::uint64_t seen = state.news();
        const bool playing_here = apply_poll(state, query, now_ms);
        // A page waiting for a clip (hold=1) that has the current one hears
        // of the next the moment it is loaded, not at its next poll.
        if (query_number(query, "hold").value_or(0) >= 1 && query_uint(query, "id").value_or(0) == state.current_id())
            state.wait_for_news(seen, POLL_HOLD);
        return json_reply(render_poll(state, playing_here));
    }
    if (route == "audio") return serve_audio(state, request, query);
    if (route == "ev") {
        // The timeline is the playing page's record; a page looking on adds nothing.
        if (state.is_playing_page(page_of(query))) state.add_timeline(timeline_entry(query));
        if (query_value(query, "n") == "pagehide") state.note_page_leaving(page_of(query));
        return ok_reply();
    }
    if (route == "meta") {
        if (counts(state, query))
            if (const auto dur = query_ms(query, "dur")) state.dur_ms = *dur;
        return ok_reply();
    }
    if (route == "progress") {
        if (counts(state, query))
            if (const auto t = query_ms(query, "t")) {
                state.raise_reached(*t);
                state.last_ms = *t;
            }
        return ok_reply();
    }
    if (route == "done") {
        if (counts(state, query)) {
            // The page's final word on the clip: where it ended and how long
            // it was, set before `done`, so whoever sees `done` sees them.
            if (const auto dur = query_number(query, "dur"); dur && *dur > 0)
                state.dur_ms = saturating_u64(*dur * 1000.0);
            if (const auto t = query_ms(query, "t"); t && *t != 0) {
                state.raise_reached(*t);
                state.last_ms = *t;
            }
            state.raise_reached(state.dur_ms.load());
            state.done = true;
        }
        return ok_reply();
    }
    if (route == "err") {
        if (counts(state, query))
            if (const auto code = query_uint(query, "code")) state.err = *code;
        return ok_reply();
    }
    if (route == "state") return json_reply(render_state(state, now_ms));
    if (route == "inject") {
        const auto cmd = query_value(query, "cmd");
        // A skip is the player's, not the page's: it ends the current clip
        // here, and no page ever runs it (one opened later must not skip the
        // clip it meets).
        if (cmd && is_skip_command(*cmd)) return skip_reply(state, state.current_id());
        if (cmd) state.inject(std::string(*cmd));
        return ok_reply();
    }
    if (route == "skip") return skip_reply(state, query_uint(query, "id").value_or(0));
    return not_found();
}

PlayerServer::PlayerServer(std::shared_ptr<PlayerState> state, std::string page_text, std::string key,
                           std::vector<uid_t> users)
    : state_(std::move(state)) {
    Serving first{PlayerGate{}, PageDocument::compressed(std::move(page_text)), editor_frame_origins()};
    first.page.headers = private_document_headers(first.frame_origins);
    first.gate.key = std::move(key);
    HttpServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.max_connections = PLAYER_MAX_CONNECTIONS;
    options.max_connections_per_client = PLAYER_MAX_CONNECTIONS;
    options.loopback_users = std::move(users);
    // The page only ever sends GETs with a query; nothing needs a large body.
    options.header_limit = 16 * 1024;
    options.body_limit = 64 * 1024;
    // Every handler only takes its own short lock and runs on the serving
    // thread, but a held poll, which waits for news on a thread of its own.
    options.handler_threads = POLL_HOLD_THREADS;
    options.offload = [](const HttpRequest& request) {
        const RequestTarget target = split_target(request.target);
        return route_of(strip_proxy_prefix(target.path)) == "poll" &&
               query_number(target.query, "hold").value_or(0) >= 1;
    };
    try {
        server_ = std::make_unique<HttpServer>(
            options, [this, state = state_, told = std::make_shared<RefusalsTold>()](const HttpRequest& request) {
                const auto now = serving();
                const PlayerGate& gate = now->gate;
                if (auto refused = refuse_player_request(gate, request)) {
                    // A person's page refused: logged once per address and
                    // reason, for the waiting commands to relay.
                    if (const auto why = page_refusal(gate, request)) {
                        const auto host = request.header("Host").value_or("");
                        if (told->first_time(host + " " + std::string(*why)))
                            append_event(kind::PAGE_REFUSED, {{field::HOST, host}, {field::REASON, *why}});
                    }
                    return std::move(*refused);
                }
                return handle_player_request(*state, now->page, request, now_wall_ms());
            });
    } catch (const Error& e) {
        throw Error(fmt::format("bind 127.0.0.1:0: {}", e.what()));
    }
    port_ = server_->port();
    // Complete before start(): the serving thread only ever reads a Serving.
    first.gate.port = port_;
    if (env_utf8(VSCODE_PROXY_URI)) {
        const std::string proxied = page_url(port_);
        if (const auto host = url_host(proxied)) first.gate.editors.push_back({*host, url_origin(proxied), proxied});
        first.gate.behind_proxy = true;
    }
    serving_ = std::make_shared<const Serving>(std::move(first));
}

std::shared_ptr<const PlayerServer::Serving> PlayerServer::serving() const {
    std::lock_guard lock(serving_mu_);
    return serving_;
}

bool PlayerServer::add_editor_address(std::string_view proxy, const PageText& page_text) {
    const std::string proxied = proxied_page_url(proxy, port_);
    const auto host = url_host(proxied);
    if (!host) return false;
    // Held while the page is made anew (a few milliseconds, once per new
    // address); requests in flight keep the Serving they took.
    std::lock_guard lock(serving_mu_);
    for (const auto& e : serving_->gate.editors)
        if (e.host == *host) return false;
    auto next = std::make_shared<Serving>(*serving_);
    next->gate.editors.push_back({*host, url_origin(proxied), proxied});
    next->gate.behind_proxy = true;
    for (auto& origin : editor_frame_origins_of(proxy))
        if (std::find(next->frame_origins.begin(), next->frame_origins.end(), origin) == next->frame_origins.end())
            next->frame_origins.push_back(std::move(origin));
    next->page = PageDocument::compressed(page_text(next->frame_origins));
    next->page.headers = private_document_headers(next->frame_origins);
    serving_ = std::move(next);
    return true;
}

PlayerServer::~PlayerServer() { stop(); }

std::uint16_t PlayerServer::port() const { return port_; }

void PlayerServer::start() {
    if (server_) server_->start();
}

void PlayerServer::stop() {
    if (!server_) return;
    server_->stop();
    server_.reset();  // joins the serving thread
}

}  // namespace plim
