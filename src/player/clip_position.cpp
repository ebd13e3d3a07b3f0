/*
 * Asks the running player for its /state over HTTP and turns the answer into where it is in one
 * named clip, then into a terminal line. fetch_clip_position reads player.json, makes one direct
 * GET with a short timeout and a capped body, and answers only when the reply names the same clip.
 * show_clip_position wraps that in a callback that a wait can call again and again.
 */
#include "player/clip_position.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/progress_line.hpp"
#include "base/utf8.hpp"
#include "player/player_info.hpp"

namespace plim {
namespace {

// A look that takes longer only delays the next one; keep it well under the
// wait's own pause.
constexpr std::chrono::milliseconds POSITION_TIMEOUT{300};

}  // namespace

std::optional<ClipPosition> fetch_clip_position(const std::string& clip) {
    const auto player = read_player_info();
    if (!player) return std::nullopt;
    std::string body;
    try {
        HttpClient client(std::nullopt, POSITION_TIMEOUT);
        client.direct_only();
        client.max_body(PLAYER_REPLY_MAX_BYTES);
        body = client.get(player_request_url(*player, "state")).body;
    } catch (const TransportError&) {
        return std::nullopt;  // no player yet, or a stale player.json
    }
    const auto state = parse_json(body);
    // A reply that is not JSON, or that names another clip, gives nothing; missing times count as
    // 0.
    if (!state || json_member<std::string>(*state, "clip") != clip) return std::nullopt;
    return ClipPosition{json_member<double>(*state, "last_ms").value_or(0),
                        json_member<double>(*state, "dur_ms").value_or(0)};
}

std::string clip_position_text(const std::string& clip, const ClipPosition& position) {
    // For example, last_ms 1234 and dur_ms 3300 give "1.2s / 3.3s".
    return fmt::format("▶ {} {:.1f}s / {:.1f}s", terminal_text(clip), position.last_ms / 1000,
                       position.dur_ms / 1000);
}

std::function<void()> show_clip_position(ProgressLine* line, const std::string& clip) {
    if (!line) return {};
    // The clip is captured by copy, but `line` must outlive the callback.
    return [line, clip] {
        if (const auto position = fetch_clip_position(clip)) line->show(clip_position_text(clip, *position));
    };
}

}  // namespace plim
