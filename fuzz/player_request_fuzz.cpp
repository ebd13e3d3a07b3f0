// The player server's request handling: request targets (the /proxy/<port>/
// prefix, routes, query pairs and numbers), the Range header of /audio, and
// the clip's words text, answered against a clip held in PlayerState.
//
// With flag 64 the Range value is also sent as the Host header, and with flag
// 128 as another site's request (Sec-Fetch-Site "cross-site"); each request
// then passes the gate first, as the server does.
//
// Input: one flag byte, then NUL-separated fields: the Range value, the clip's
// words text, then request targets one per line, handled in order.
#include <charconv>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/request_gate.hpp"
#include "fuzz_support.hpp"
#include "player/player_server.hpp"
#include "player/player_state.hpp"

using namespace plim;

namespace {

constexpr std::uint64_t AUDIO_LENGTHS[] = {0, 1, 7, 10000};
constexpr std::uint16_t GATE_PORT = 41234;

std::string_view next_field(std::string_view& rest) {
    const auto nul = rest.find('\0');
    const std::string_view field = rest.substr(0, nul);
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    return field;
}

void check_reply(const HttpReply& r, std::uint64_t len) {
    FUZZ_CHECK(r.status == 200 || r.status == 206 || r.status == 404 || r.status == 409);
    const auto type = find_header(r.headers, "Content-Type");
    FUZZ_CHECK(type.has_value());
    if (*type == "application/json") FUZZ_CHECK(parse_json(r.body).has_value());
    if (*type != "audio/mpeg") return;

    // Audio: a slice of the clip's bytes, never past their end.
    FUZZ_CHECK(r.shared_body != nullptr && r.shared_body->size() == len);
    FUZZ_CHECK(r.shared_offset + r.shared_length <= len);
    if (r.status == 200) {
        FUZZ_CHECK(r.shared_offset == 0 && r.shared_length == len);
        FUZZ_CHECK(find_header(r.headers, "Content-Length") == std::to_string(len));
    } else {
        FUZZ_CHECK(r.status == 206 && r.shared_length > 0);
        const auto last = r.shared_offset + r.shared_length - 1;
        FUZZ_CHECK(find_header(r.headers, "Content-Range") == fmt::format("bytes {}-{}/{}", r.shared_offset, last, len));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t flags = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string_view range = next_field(rest);
    const std::string_view words = next_field(rest);

    const std::uint64_t len = AUDIO_LENGTHS[flags & 3];
    auto state = std::make_shared<PlayerState>();
    if (flags & 4) {
        CurrentClip clip;
        clip.id = 3;
        clip.name = "c\"lip\\.mp3";
        clip.words = std::string(words);
        clip.audio = std::make_shared<const std::string>(len, 'a');
        load_clip(*state, std::move(clip));
    }
    auto page = std::make_shared<const std::string>("<html>");

    // A Range value on its own, for every length.
    for (const std::uint64_t n : AUDIO_LENGTHS)
        if (const auto r = parse_byte_range(range, n)) FUZZ_CHECK(r->start <= r->end && r->start < n);

    std::uint64_t reached = 0;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        HttpRequest request;
        request.method = (flags & 8) ? "POST" : "GET";
        request.target = std::string(rest.substr(0, nl));
        if (flags & 16) request.headers.emplace_back((flags & 32) ? "range" : "Range", std::string(range));
        if (flags & 64) {
            request.headers.emplace_back("Host", std::string(range));
            if (flags & 128) request.headers.emplace_back("Sec-Fetch-Site", "cross-site");
            const PlayerGate gate{GATE_PORT, {{"ide.example", std::nullopt}}, "k"};
            const auto host = parse_host_header(range);
            const auto refused = refuse_player_request(gate, request);
            // Ours: a loopback name with our port, or the proxy's host on any port.
            const bool ours = host && ((host->port == GATE_PORT && (host->name == "127.0.0.1" ||
                                                                     host->name == "localhost" || host->name == "[::1]")) ||
                                       host->name == "ide.example");
            // A page document refused is a page saying where to go instead.
            if (!ours)
                FUZZ_CHECK(refused && refused->status == 403 &&
                           (refused->body == "forbidden" || refused->body.find("Not this address") != std::string::npos));
            // With the key, nothing else stands in the way; without it, only the page is served.
            const bool keyed = query_value(split_target(request.target).query, "key") == std::string_view("k");
            if (ours && !(flags & 128) && keyed) FUZZ_CHECK(!refused);
            // The page holds the key: no one but the owner asking directly has it without the key.
            const auto path = strip_proxy_prefix(split_target(request.target).path);
            if (!keyed && (path.empty() || path == "/" || path == "/index.html")) FUZZ_CHECK(refused.has_value());
            if (refused) {
                if (nl == std::string_view::npos) break;
                rest.remove_prefix(nl + 1);
                continue;
            }
        }
        check_reply(handle_player_request(*state, page, request, 1'700'000'000'000), state->current().audio->size());
        // A late, smaller position never lowers how far the clip got.
        FUZZ_CHECK(state->reached_ms.load() >= reached);
        reached = state->reached_ms.load();
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    FUZZ_CHECK(parse_json(render_state(*state, 1'700'000'000'000)).has_value());
    FUZZ_CHECK(parse_json(render_poll(*state)).has_value());
    return 0;
}
