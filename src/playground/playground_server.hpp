#pragma once
// The TTS Playground: the embedded page and the small JSON API behind it,
// served on all interfaces until GET or POST /shutdown.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/gzip.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/request_gate.hpp"

namespace plim {

inline constexpr const char* PLAYGROUND_ADDRESS = "0.0.0.0";
inline constexpr auto HEALTH_RELAY_TIMEOUT = std::chrono::seconds(5);
inline constexpr auto VOICES_RELAY_TIMEOUT = std::chrono::seconds(15);
inline constexpr auto PRONUNCIATIONS_RELAY_TIMEOUT = std::chrono::seconds(10);
inline constexpr auto PLAYGROUND_SYNTH_TIMEOUT = std::chrono::seconds(60);
inline constexpr std::size_t CONSOLE_LOG_LIMIT = 500;
// The console log's entries together, as stored JSON text: the page's own
// lines are short, and the log must not grow with what a client posts. An
// entry larger than this on its own is not kept.
inline constexpr std::size_t CONSOLE_LOG_BYTES = 1u << 20;
// Routes that wait on the service or the disk run on this many handler
// threads; the page, the console and /shutdown are answered on the serving
// thread, so a slow service never holds them up.
inline constexpr unsigned PLAYGROUND_HANDLER_THREADS = 4;
// Connections open at once, in all and from one client address: one machine
// on the network cannot take every slot.
inline constexpr unsigned PLAYGROUND_MAX_CONNECTIONS = 256;
inline constexpr unsigned PLAYGROUND_MAX_CONNECTIONS_PER_CLIENT = 64;
// Of those, slots only the owner's own loopback connections may take.
inline constexpr unsigned PLAYGROUND_OWNER_RESERVE = 32;
// Previews held for the page at once; an older one is dropped.
inline constexpr std::size_t PREVIEWS_KEPT = 4;
inline constexpr std::string_view PREVIEW_PREFIX = "/preview/";
// Bodies are small JSON; the cap also bounds what the console ring can hold.
inline constexpr std::size_t PLAYGROUND_BODY_LIMIT = 1u << 20;
// Written verbatim, unlike every other body, which is built and sorted.
inline constexpr const char* NOT_FOUND_BODY = R"({"ok":false,"error":"not found"})";

// What every request of one server shares. Each guarded field has its own
// lock, held only while that field is read or changed.
struct PlaygroundState {
    // `key`: the server's access key, written into the page it serves.
    explicit PlaygroundState(std::string service_url, std::string_view key = {});

    const std::string service_url;  // resolved once at start
    const std::string key;          // the server's access key, for the clips' share tokens
    const PageDocument page;        // the page document, key filled in

    std::mutex last_synth_mu;
    std::optional<std::string> last_synth_at;

    std::mutex voices_mu;
    std::optional<std::string> voices_cache;

    // A pronunciation preview is heard once and not kept: its audio waits
    // here, the newest few only, for the page to fetch.
    std::mutex previews_mu;
    std::deque<std::pair<std::string, std::shared_ptr<const std::string>>> previews;
    std::uint64_t preview_seq = 0;

    std::mutex console_mu;
    std::deque<std::string> console_log;  // each entry as compact JSON text
    std::size_t console_bytes = 0;        // their sizes summed
    // The GET /console body while the log is unchanged: every reader shares
    // it, however slowly it reads.
    std::shared_ptr<const std::string> console_reply;

    std::atomic<bool> stop{false};
    // Wakes the accept loop once /shutdown has answered; set before serving.
    std::function<void()> wake;
};

// Routes one request and builds its answer.
HttpReply handle_playground_request(PlaygroundState& state, const HttpRequest& request);

// The Host names the Playground answers to besides IP literals: "localhost",
// this machine's name, and the host of the editor's proxied page address.
// Any other name may be a rebinding one.
struct PlaygroundGate {
    std::vector<std::string> host_names;    // lower-cased
    std::string key;                        // the server's access key
    std::optional<WebOrigin> proxy_origin;  // the editor proxy's origin, whose page may call us
    std::uint16_t port = 0;                 // our own port, as a direct request names it
    // An editor proxy is configured: one that names us as 127.0.0.1 looks
    // like the owner asking directly, so every request needs the key.
    bool behind_proxy = false;
};
PlaygroundGate playground_gate(std::uint16_t port, std::string key);

// The query parameter of a clip's read-only link, and its value for a clip:
// a digest of the server's key and the clip id, which opens that clip's MP3
// and nothing else (a copied link must not carry the key that deletes).
inline constexpr std::string_view SHARE_PARAM = "share";
std::string clip_share_token(std::string_view key, std::string_view clip_id);

// The one line a request from the network without the key is told.
inline constexpr const char* KEY_NEEDED_BODY =
    "forbidden: open the address `plim-tts serve` printed (it carries the key)\n";

// The 403 answer for a request the gate refuses, before anything is changed;
// nothing when it may be served. Refused: an unknown Host, a protocol upgrade,
// another origin; unless the owner asks directly on loopback (the kernel says
// whose socket it is; the Host names no proxy), anything without the key, the
// page included, except one clip's MP3 with its share token; from the owner
// directly, another site's page asking for anything but the page and its
// icon. The owner's own programs on loopback need no key.
std::optional<HttpReply> refuse_playground_request(const PlaygroundGate& gate, const HttpRequest& request);

// The address `serve` prints and opens: the page address, with the key when
// its host is not a loopback name.
std::string playground_page_url(std::uint16_t port, const std::string& key);

// Requests answered from memory on the serving thread; all others may wait on
// the service or the disk.
bool answered_from_memory(const HttpRequest& request);

// Serves the Playground on 0.0.0.0:`port` (0 picks one) until /shutdown,
// printing the address lines; with `open_tab`, shows it in a Wendral tab and
// removes the tab afterwards. Throws `Error` when the port cannot be bound.
void serve_playground(std::uint16_t port, bool open_tab);

}  // namespace plim
