#pragma once
// The loopback player server: the page, the current clip's audio, the page's
// telemetry beacons and the command channel, all answered against the
// `PlayerState` the drainer shares with it. It holds no queue and decides
// nothing; every handler only takes its own short lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "base/gzip.hpp"
#include "base/http_server.hpp"
#include "base/request_gate.hpp"
#include "player/player_state.hpp"

namespace plim {

// "/proxy/<digits>/rest" → "/rest" (the page reached through an editor's
// port-forwarding proxy); any other path unchanged.
std::string_view strip_proxy_prefix(std::string_view path);

// A decimal floating-point value; nothing when it does not parse.
std::optional<double> parse_decimal(std::string_view text);

// Truncates toward zero; negative and NaN become 0, values beyond the 64-bit
// range the largest value.
std::uint64_t saturating_u64(double value);

// Numeric query parameters: the first pair with the key decides; a value that
// does not parse counts as absent.
std::optional<double> query_number(std::string_view query, std::string_view key);
std::optional<std::uint64_t> query_uint(std::string_view query, std::string_view key);
// Seconds in the query, milliseconds out.
std::optional<std::uint64_t> query_ms(std::string_view query, std::string_view key);

// The one byte range a Range header value asks for, inclusive; nothing when the
// value is malformed or unsatisfiable for `len` bytes (the caller then sends
// the whole file: this server never answers 416).
struct ByteRange {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    bool operator==(const ByteRange&) const = default;
};
std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t len);

// The /state body, a fixed template in a fixed member order.
std::string render_state(const PlayerState& state, std::uint64_t now_ms);

// The query parameter that names the page instance a request comes from.
inline constexpr std::string_view PAGE_PARAM = "pg";

// The /poll body: command, clip and counters, keys ascending; besides them
// "ended" (the clip's verdict is decided), "resume_s" (the listener's last
// position, while it is not), "paused" (they had paused it) and "elsewhere"
// (another open page is playing the clip, so the asking page must not:
// `playing_here` false).
std::string render_poll(const PlayerState& state, bool playing_here = true);

// The embedded page with the program version, the server's access key and
// the origins that may frame it besides its own (a JSON array) filled in.
std::string build_page_text(std::string_view page, std::string_view key = {},
                            const std::vector<std::string>& frame_origins = {});

// An /ev query as the timeline keeps it: without the access key and the page
// instance.
std::string timeline_entry(std::string_view query);

// Who may ask the player anything: requests naming this server's port on a
// loopback name, or the host of the editor's proxied page address, asking for
// no protocol upgrade, from no other origin; for everything but the page
// itself, no other site's page and only with the key the page carries. The
// page, which holds the key, needs the key too unless the owner asks for it
// directly: under an editor's proxy every local port shares one origin, so
// any page there could read it.
// An address the page is reached at through an editor's proxy.
struct EditorAddress {
    std::string host;                 // lower-cased
    std::optional<WebOrigin> origin;  // the proxy's own origin, whose page may call us
    std::string page{};               // the page's address there, without the key
};

struct PlayerGate {
    std::uint16_t port = 0;
    std::vector<EditorAddress> editors;  // the drainer's own first, then those clips were queued from
    std::string key;                     // the page's access key; "" refuses every route but the page
    // An editor proxy is configured: one that names us as 127.0.0.1 looks
    // like the owner asking directly, so the page always needs the key.
    bool behind_proxy = false;
};

// The 403 answer for a request the gate refuses, before anything is changed;
// nothing when it may be served. A refused page document is a page of its
// own that tells the person where the player is to be opened instead.
std::optional<HttpReply> refuse_player_request(const PlayerGate& gate, const HttpRequest& request);

// Why the page document would be refused ("unknown host" or "no key"), for
// the log; nothing when it would be served or is no page request.
std::optional<std::string_view> page_refusal(const PlayerGate& gate, const HttpRequest& request);

// One request against the state; `page` is the finished page text, shared
// read-only by every reply.
HttpReply handle_player_request(PlayerState& state, const PageDocument& page, const HttpRequest& request,
                                std::uint64_t now_ms);

// The server itself: bound to 127.0.0.1 on a port the OS picks, serving on a
// thread of its own from start() until stop(), one request at a time, to
// connections of `users` only (the kernel says whose socket connects). The
// gate reads VSCODE_PROXY_URI when the server is made; `key` is the access
// key `page_text` carries.
class PlayerServer {
public:
    // Throws `Error` "bind 127.0.0.1:0: <OS reason>" when it cannot listen.
    PlayerServer(std::shared_ptr<PlayerState> state, std::string page_text, std::string key,
                 std::vector<uid_t> users = {::getuid()});
    ~PlayerServer();  // stops and joins
    PlayerServer(const PlayerServer&) = delete;
    PlayerServer& operator=(const PlayerServer&) = delete;

    std::uint16_t port() const;
    void start();
    // Stops accepting, wakes the listener and waits for the serving thread.
    void stop();

    // Serves the page at one more editor proxy address (a URL template) too:
    // its host is let in, its origin may call and frame us. `page_text` makes
    // the page anew for the frame origins it is given. False when its host is
    // already served or it names none.
    using PageText = std::function<std::string(const std::vector<std::string>& frame_origins)>;
    bool add_editor_address(std::string_view proxy, const PageText& page_text);

private:
    // What requests are answered with; replaced whole, never changed in place.
    struct Serving {
        PlayerGate gate;
        PageDocument page;
        std::vector<std::string> frame_origins;
    };
    std::shared_ptr<const Serving> serving() const;

    std::shared_ptr<PlayerState> state_;
    mutable std::mutex serving_mu_;
    std::shared_ptr<const Serving> serving_;
    std::unique_ptr<HttpServer> server_;
    std::uint16_t port_ = 0;
};

}  // namespace plim
