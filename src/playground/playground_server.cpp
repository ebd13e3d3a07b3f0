#include "playground/playground_server.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/access_key.hpp"
#include "base/crypto.hpp"
#include "base/request_gate.hpp"
#include "base/stop_signals.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "base/version.hpp"
#include "history/history.hpp"
#include "playground/pronunciations.hpp"
#include "playground/request_body.hpp"
#include "queue/queue.hpp"
#include "plim_assets.hpp"
#include "speech/service.hpp"
#include "surfaces/env_snapshot.hpp"
#include "surfaces/surfaces.hpp"
#include "surfaces/workspace_tools.hpp"

namespace plim {
namespace {

constexpr std::string_view JSON_TYPE = "application/json";
constexpr std::string_view HISTORY_PREFIX = "/history/";
constexpr std::string_view MP3_SUFFIX = ".mp3";

HttpReply json_reply(int status, const Json& body) {
    return HttpReply::text(status, std::string(JSON_TYPE), dump_compact(body));
}

HttpReply error_reply(int status, const std::string& text) {
    return json_reply(status, Json{{"error", text}, {"ok", false}});
}

HttpReply not_found() { return HttpReply::text(404, std::string(JSON_TYPE), NOT_FOUND_BODY); }

// No headers, no body: for requests the handler could not answer.
HttpReply empty_500() {
    HttpReply r;
    r.status = 500;
    return r;
}

// The page and the icon are built into the program; every answer shares one
// copy of each.
HttpReply embedded(std::string_view content_type, std::string_view bytes) {
    HttpReply r;
    r.headers.emplace_back("Content-Type", std::string(content_type));
    r.shared_body = std::make_shared<const std::string>(bytes);
    r.shared_length = r.shared_body->size();
    return r;
}


// The page with the server's key where it says "{{KEY}}".
std::string page_with_key(std::string_view page, std::string_view key) {
    constexpr std::string_view MARK = "{{KEY}}";
    std::string out;
    for (auto at = page.find(MARK); at != std::string_view::npos; at = page.find(MARK)) {
        out.append(page.substr(0, at));
        out += key;
        page.remove_prefix(at + MARK.size());
    }
    out.append(page);
    return out;
}

HttpReply key_needed() { return HttpReply::text(403, "text/plain; charset=utf-8", KEY_NEEDED_BODY); }

HttpReply icon_reply() {
    static const HttpReply reply = embedded("image/svg+xml", assets::icon_svg);
    return reply;
}

std::string_view trim_leading(std::string_view s, std::string_view prefix) {
    while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
    return s;
}

std::string_view trim_trailing(std::string_view s, std::string_view suffix) {
    while (s.ends_with(suffix)) s.remove_suffix(suffix.size());
    return s;
}

// A header value we take as a hash: visible ASCII and tabs only.
bool is_visible_ascii(std::string_view v) {
    for (const char c : v) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) return false;
    }
    return true;
}

// The service's answer; one whose body could not be read counts as having an
// empty body (`body_lost` says so), since its status did arrive.
std::optional<HttpResponse> fetch(const PlaygroundState& state, const char* path, std::chrono::seconds timeout,
                                  HttpReply& failure, bool* body_lost = nullptr) {
    try {
        HttpClient client(std::nullopt, timeout);
        return client.get(state.service_url + path);
    } catch (const BodyReadError& e) {
        if (body_lost) *body_lost = true;
        return HttpResponse{e.status, e.headers, ""};
    } catch (const TransportError& e) {
        failure = error_reply(502, std::string("service-tts unreachable: ") + e.what());
        return std::nullopt;
    }
}

// /health and /pronunciations: the service's status and body, unchanged.
HttpReply relay(const PlaygroundState& state, const char* path, std::chrono::seconds timeout) {
    HttpReply failure;
    auto r = fetch(state, path, timeout, failure);
    if (!r) return failure;
    return HttpReply::text(static_cast<int>(r->status), std::string(JSON_TYPE), std::move(r->body));
}

HttpReply voices(PlaygroundState& state) {
    {
        std::lock_guard lock(state.voices_mu);
        if (state.voices_cache) return HttpReply::text(200, std::string(JSON_TYPE), *state.voices_cache);
    }
    HttpReply failure;
    bool body_lost = false;
    auto r = fetch(state, "/tts/voices", VOICES_RELAY_TIMEOUT, failure, &body_lost);
    if (!r) return failure;
    if (r->status < 200 || r->status > 299)
        return error_reply(static_cast<int>(r->status), fmt::format("service-tts HTTP {}", r->status));
    // A body cut off on the way is no voices list to keep for the server's lifetime.
    if (body_lost) return HttpReply::text(200, std::string(JSON_TYPE), "");
    std::string body(body_text(r->body));
    {
        std::lock_guard lock(state.voices_mu);
        state.voices_cache = body;
    }
    return HttpReply::text(200, std::string(JSON_TYPE), std::move(body));
}

HttpReply history_count_state(PlaygroundState& state) {
    std::size_t count = 0;
    try {
        count = list_clips().size();
    } catch (const std::exception&) {
        // The count is advisory: a store that cannot be listed shows as empty.
    }
    Json last = nullptr;
    {
        std::lock_guard lock(state.last_synth_mu);
        if (state.last_synth_at) last = *state.last_synth_at;
    }
    return json_reply(200, Json{{"history_count", count},
                                {"last_synth_at", last},
                                {"ok", true},
                                {"service_url", state.service_url},
                                {"version", VERSION}});
}

HttpReply history_list(const PlaygroundState& state) {
    try {
        Json clips = list_clips();
        for (auto& clip : clips)
            if (clip.is_object() && clip.contains("id") && clip["id"].is_string())
                clip["share"] = clip_share_token(state.key, clip["id"].get<std::string>());
        return json_reply(200, Json{{"clips", std::move(clips)}, {"ok", true}});
    } catch (const std::exception& e) {
        return error_reply(500, error_text(e));
    }
}

HttpReply history_mp3(std::string_view path) {
    const std::string id(trim_trailing(trim_leading(path, HISTORY_PREFIX), MP3_SUFFIX));
    std::filesystem::path file;
    try {
        file = resolve_clip_id(id);
    } catch (const std::exception&) {
        return not_found();
    }
    try {
        return HttpReply::text(200, "audio/mpeg", read_regular_file(file, MAX_CLIP_BYTES));
    } catch (const std::exception& e) {
        fmt::print(stderr, "plim-tts serve: request error: {}\n", terminal_text(error_text(e)));
        return empty_500();
    }
}

HttpReply history_delete(std::string_view path) {
    const std::string id(trim_leading(path, HISTORY_PREFIX));
    try {
        // The store forgets an unknown id quietly; a page asking to delete a
        // clip that is not there is told so.
        resolve_clip_id(id);
        delete_clip(id);
    } catch (const std::exception& e) {
        return error_reply(500, error_text(e));
    }
    return json_reply(200, Json{{"id", id}, {"ok", true}});
}

// A preview's audio, held in memory rather than the history.
HttpReply keep_preview(PlaygroundState& state, std::string audio) {
    std::lock_guard lock(state.previews_mu);
    const std::string id = fmt::format("p{}", ++state.preview_seq);
    state.previews.emplace_back(id, std::make_shared<const std::string>(std::move(audio)));
    while (state.previews.size() > PREVIEWS_KEPT) state.previews.pop_front();
    return json_reply(200, Json{{"ok", true}, {"preview", id}});
}

HttpReply preview_mp3(PlaygroundState& state, std::string_view path) {
    const std::string_view id = trim_trailing(trim_leading(path, PREVIEW_PREFIX), MP3_SUFFIX);
    std::lock_guard lock(state.previews_mu);
    for (const auto& [name, audio] : state.previews)
        if (name == id) {
            HttpReply r;
            r.headers.emplace_back("Content-Type", "audio/mpeg");
            r.shared_body = audio;
            r.shared_length = audio->size();
            return r;
        }
    return not_found();
}

HttpReply synth(PlaygroundState& state, const HttpRequest& request) {
    std::string text, voice, rate;
    bool apply = true;
    bool keep = true;
    try {
        const Json j = parse_body_object(request.body);
        text = *string_member(j, "text", true);
        voice = string_member(j, "voice", false).value_or(DEFAULT_VOICE);
        rate = string_member(j, "rate", false).value_or(DEFAULT_RATE);
        apply = bool_member(j, "apply_pronunciations", true);
        keep = bool_member(j, "keep", true);
    } catch (const BadJson& e) {
        return error_reply(400, std::string("bad json: ") + e.what());
    }
    if (is_blank(text)) return error_reply(400, "text is empty");

    const Json body{{"apply_pronunciations", apply}, {"rate", rate}, {"text", text}, {"voice", voice}};
    HttpResponse r;
    std::optional<std::string> body_error;  // the answer came, its body did not
    try {
        HttpClient client(std::nullopt, PLAYGROUND_SYNTH_TIMEOUT);
        r = client.post(state.service_url + "/tts/say", dump_compact(body), {{"Content-Type", "application/json"}});
    } catch (const BodyReadError& e) {
        r = HttpResponse{e.status, e.headers, ""};
        body_error = e.what();
    } catch (const TransportError& e) {
        return error_reply(502, std::string("service-tts unreachable: ") + e.what());
    }
    if (r.status < 200 || r.status > 299)
        return error_reply(static_cast<int>(r.status), fmt::format("service-tts HTTP {}", r.status));
    if (body_error) return error_reply(502, "read body: " + *body_error);

    std::optional<std::string> hash = r.header("x-tts-hash");
    if (hash && !is_visible_ascii(*hash)) hash.reset();

    if (!keep) return keep_preview(state, std::move(r.body));

    Clip clip;
    try {
        clip = save_clip(r.body, text, voice, rate, SOURCE_UI, hash);
    } catch (const std::exception& e) {
        return error_reply(500, "save clip: " + error_text(e));
    }
    {
        std::lock_guard lock(state.last_synth_mu);
        state.last_synth_at = clip.created_at;
    }
    return json_reply(200, Json{{"clip", clip}, {"ok", true}});
}

HttpReply console_post(PlaygroundState& state, const HttpRequest& request) {
    const std::string_view text = body_text(request.body);
    std::string entry = dump_compact(parse_json(text).value_or(Json{{"level", "log"}, {"msg", std::string(text)}}));
    std::lock_guard lock(state.console_mu);
    if (entry.size() <= CONSOLE_LOG_BYTES) {
        while (!state.console_log.empty() && (state.console_log.size() >= CONSOLE_LOG_LIMIT ||
                                              state.console_bytes + entry.size() > CONSOLE_LOG_BYTES)) {
            state.console_bytes -= state.console_log.front().size();
            state.console_log.pop_front();
        }
        state.console_bytes += entry.size();
        state.console_log.push_back(std::move(entry));
        state.console_reply.reset();
    }
    return json_reply(200, Json{{"ok", true}});
}

HttpReply console_get(PlaygroundState& state) {
    std::lock_guard lock(state.console_mu);
    if (!state.console_reply) {
        // The entries are stored as compact JSON already: joined, they are
        // the array the whole object would dump.
        std::string body = R"({"entries":[)";
        body.reserve(state.console_bytes + state.console_log.size() + 32);
        for (std::size_t i = 0; i < state.console_log.size(); ++i) {
            if (i) body += ',';
            body += state.console_log[i];
        }
        body += R"(],"ok":true})";
        state.console_reply = std::make_shared<const std::string>(std::move(body));
    }
    HttpReply r;
    r.headers.emplace_back("Content-Type", std::string(JSON_TYPE));
    r.shared_body = state.console_reply;
    r.shared_length = r.shared_body->size();
    return r;
}

HttpReply console_clear(PlaygroundState& state) {
    std::lock_guard lock(state.console_mu);
    state.console_log.clear();
    state.console_bytes = 0;
    state.console_reply.reset();
    return json_reply(200, Json{{"ok", true}});
}

HttpReply shutdown(PlaygroundState& state) {
    state.stop = true;
    // The answer is still written: the adapter sends what a handler returns
    // before it looks at the stop.
    if (state.wake) state.wake();
    return json_reply(200, Json{{"ok", true}});
}

HttpReply route(PlaygroundState& state, const HttpRequest& request) {
    const std::string_view path = split_target(request.target).path;
    const std::string& m = request.method;

    if (m == "GET") {
        if (path == "/" || path == "/index.html") return page_document_reply(state.page, request);
        if (path == "/favicon.svg" || path == "/favicon.ico") return icon_reply();
        if (path == "/state") return history_count_state(state);
        if (path == "/health") return relay(state, "/health", HEALTH_RELAY_TIMEOUT);
        if (path == "/voices") return voices(state);
        if (path == "/pronunciations") return relay(state, "/tts/pronunciations", PRONUNCIATIONS_RELAY_TIMEOUT);
        if (path == "/history") return history_list(state);
        if (path.starts_with(HISTORY_PREFIX) && path.ends_with(MP3_SUFFIX)) return history_mp3(path);
        if (path.starts_with(PREVIEW_PREFIX) && path.ends_with(MP3_SUFFIX)) return preview_mp3(state, path);
        if (path == "/console") return console_get(state);
        if (path == "/pronunciation/proposals") return json_reply(200, list_proposals());
    } else if (m == "POST") {
        if (path == "/synth") return synth(state, request);
        if (path == "/console") return console_post(state, request);
        if (path == "/pronunciation/propose") {
            auto [status, body] = propose_from_playground(request.body);
            return json_reply(status, body);
        }
    } else if (m == "DELETE") {
        if (path == "/console") return console_clear(state);
        if (path.starts_with(HISTORY_PREFIX)) return history_delete(path);
    }
    if ((m == "GET" || m == "POST") && path == "/shutdown") return shutdown(state);
    return not_found();
}

}  // namespace

PlaygroundState::PlaygroundState(std::string service_url, std::string_view key)
    : service_url(std::move(service_url)),
      key(key),
      page([&] {
          auto doc = PageDocument::compressed(page_with_key(assets::playground_html, key));
          doc.headers = private_document_headers(editor_frame_origins());
          return doc;
      }()) {}

HttpReply handle_playground_request(PlaygroundState& state, const HttpRequest& request) {
    // A request that arrives after /shutdown is dropped unanswered.
    if (state.stop.load()) return empty_500();
    try {
        return route(state, request);
    } catch (const std::exception& e) {
        fmt::print(stderr, "plim-tts serve: request error: {}\n", terminal_text(error_text(e)));
        return empty_500();
    }
}

namespace {

// This machine's name as a Host header carries it; nothing when it has none
// that could be one.
std::optional<std::string> machine_name() {
    char name[256] = {0};
    if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    const auto host = parse_host_header(name);
    if (!host || host->port || is_ip_literal(host->name)) return std::nullopt;
    return host->name;
}

// The name another machine on the network would use for this one.
std::string network_host_name() { return machine_name().value_or("localhost"); }

}  // namespace

std::string clip_share_token(std::string_view key, std::string_view clip_id) {
    // Keyed with the server's secret, so a token cannot be made without it;
    // 128 bits, like the key.
    return sha256_hex(fmt::format("plim-share\n{}\n{}", key, clip_id)).substr(0, 32);
}

PlaygroundGate playground_gate(std::uint16_t port, std::string key) {
    PlaygroundGate gate;
    gate.key = std::move(key);
    gate.port = port;
    gate.host_names.emplace_back("localhost");
    if (auto name = machine_name()) gate.host_names.push_back(std::move(*name));
    if (env_utf8(VSCODE_PROXY_URI)) {
        const std::string proxied = page_url(port);
        if (auto proxy = url_host(proxied)) gate.host_names.push_back(std::move(*proxy));
        gate.proxy_origin = url_origin(proxied);
        gate.behind_proxy = true;
    }
    return gate;
}

std::optional<HttpReply> refuse_playground_request(const PlaygroundGate& gate, const HttpRequest& request) {
    // Reached from the network by address (LAN use), by our own names, or
    // through the editor's proxy; a page under any other name could be a
    // rebinding one, which the browser would treat as same-origin.
    const auto host = request_host(request);
    const bool known_host =
        host && (is_ip_literal(host->name) ||
                 std::find(gate.host_names.begin(), gate.host_names.end(), host->name) != gate.host_names.end());
    const auto forbidden = [] { return json_reply(403, Json{{"error", "forbidden"}, {"ok", false}}); };
    // No route speaks WebSocket, and no other origin's page may call us.
    if (!known_host || asks_upgrade(request) || is_foreign_origin(request, gate.proxy_origin)) return forbidden();
    const RequestTarget target = split_target(request.target);
    // Whether the peer is loopback and whose socket it is come from the
    // kernel, never from what the request names. From anyone else (the
    // network, a proxy that may carry any page under its origin) a browser
    // may send no fetch metadata, so only the key tells the page from any
    // other page; a clip's share token opens that clip's MP3 alone.
    if (gate.behind_proxy || !is_direct_owner_request(request, gate.port, target.path.starts_with("/proxy/"))) {
        if (access_key_matches(gate.key, query_value(target.query, ACCESS_KEY_PARAM))) return std::nullopt;
        if (request.method == "GET" && target.path.starts_with(HISTORY_PREFIX) && target.path.ends_with(MP3_SUFFIX)) {
            const std::string_view id = target.path.substr(HISTORY_PREFIX.size(),
                                                           target.path.size() - HISTORY_PREFIX.size() - MP3_SUFFIX.size());
            if (access_key_matches(clip_share_token(gate.key, id), query_value(target.query, SHARE_PARAM)))
                return std::nullopt;
        }
        return key_needed();
    }
    // The page document and its icon may load in a frame of another origin
    // (the editor's webview); everything the page then asks for is same-origin.
    const bool page = request.method == "GET" && (target.path == "/" || target.path == "/index.html" ||
                                                  target.path == "/favicon.svg" || target.path == "/favicon.ico");
    if (page || !is_foreign_fetch(request)) return std::nullopt;
    return forbidden();
}

std::string playground_page_url(std::uint16_t port, const std::string& key) {
    // Through a proxy the address must carry the key; a direct loopback one needs none.
    return keyed_page_url(port, key);
}

bool answered_from_memory(const HttpRequest& request) {
    const std::string_view path = split_target(request.target).path;
    return path == "/" || path == "/index.html" || path == "/favicon.svg" || path == "/favicon.ico" ||
           path == "/console" || path == "/shutdown";
}

void serve_playground(std::uint16_t port, bool open_tab) {
    const std::string key = make_access_key();
    PlaygroundState state(api_base(), key);
    HttpServerOptions options;
    options.address = PLAYGROUND_ADDRESS;
    options.port = port;
    options.max_connections = PLAYGROUND_MAX_CONNECTIONS;
    options.max_connections_per_client = PLAYGROUND_MAX_CONNECTIONS_PER_CLIENT;
    options.loopback_users = served_users(load_config());
    options.owner_reserve = PLAYGROUND_OWNER_RESERVE;
    options.body_limit = PLAYGROUND_BODY_LIMIT;
    // Filled once the port is known, before serving starts.
    auto gate = std::make_shared<PlaygroundGate>();
    options.handler_threads = PLAYGROUND_HANDLER_THREADS;
    // A refused request is answered at once, without waiting for a thread.
    options.offload = [gate](const HttpRequest& request) {
        return !answered_from_memory(request) && !refuse_playground_request(*gate, request);
    };
    std::unique_ptr<HttpServer> server;
    try {
        server = std::make_unique<HttpServer>(options, [&state, gate](const HttpRequest& request) {
            if (auto refused = refuse_playground_request(*gate, request)) return std::move(*refused);
            return handle_playground_request(state, request);
        });
    } catch (const std::exception& e) {
        throw Error(fmt::format("bind {}:{}: {}", PLAYGROUND_ADDRESS, port, error_text(e)));
    }
    *gate = playground_gate(server->port(), key);
    state.wake = [s = server.get()] { s->stop(); };

    const std::string url = playground_page_url(server->port(), key);
    fmt::print("OK: plim-tts serve listening on {}:{}\n", PLAYGROUND_ADDRESS, server->port());
    fmt::print("OK: webview url: {}\n", terminal_text(url));
    // Another machine reaches us by this one's name and needs the key to be let in.
    fmt::print("OK: from the network: http://{}:{}/?{}={}\n", network_host_name(), server->port(), ACCESS_KEY_PARAM,
               key);
    std::fflush(stdout);

    if (open_tab) {
        try {
            open_webview_tab(url, PLAYGROUND_TAB_TITLE);
            fmt::print("OK: opened Wendral webview tab \"{}\"\n", PLAYGROUND_TAB_TITLE);
        } catch (const std::exception& e) {
            fmt::print(stderr, "Hint: could not open webview tab ({}) — visit {} manually\n", terminal_text(error_text(e)),
                       terminal_text(url));
        }
        std::fflush(stdout);
        std::fflush(stderr);
    }

    {
        // Ctrl-C and SIGTERM end it as /shutdown does: the tab goes too.
        const StopSignals stop_signals(server.get());
        server->run();
    }

    if (open_tab) {
        try {
            wendral_workspace_remove_tab(PLAYGROUND_TAB_TITLE);
        } catch (const std::exception&) {
            // Removing the tab is a courtesy; the server has stopped either way.
        }
    }

    fmt::print("OK: shutdown complete\n");
    std::fflush(stdout);
}

}  // namespace plim
