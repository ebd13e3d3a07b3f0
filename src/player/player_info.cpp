/*
 * Publishes and reads the drainer's player address. write_player_info stores the access key and
 * the port in two files in the state directory, read_player_info checks them back into a
 * PlayerInfo, and player_request_url builds loopback URLs that carry the key. remove_player_info
 * deletes both files only while they still name the caller's port, and player_poll_age_ms asks the
 * live server's /state how long ago a page polled.
 */
#include "player/player_info.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "base/access_key.hpp"
#include "base/http_client.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "events/event_log.hpp"

namespace plim {
namespace {

// The player answers /state at once; a slow one is as good as none.
constexpr std::chrono::milliseconds PLAYER_STATE_TIMEOUT{700};

constexpr std::uint64_t PLAYER_INFO_MAX_BYTES = 4096;  // {"port":N}
constexpr std::uint64_t PLAYER_KEY_MAX_BYTES = 256;    // 32 hex digits

}  // namespace

void write_player_info(const std::filesystem::path& state, std::uint16_t port, std::string_view key) {
    write_private_file(state / PLAYER_KEY_FILE, key);
    write_private_file(state / PLAYER_INFO_FILE, fmt::format("{{\"port\":{}}}", port));
}

std::string player_request_url(const PlayerInfo& info, std::string_view route, std::string_view query) {
    return fmt::format("http://127.0.0.1:{}/{}?{}{}{}={}", info.port, route, query, query.empty() ? "" : "&",
                       ACCESS_KEY_PARAM, info.key);
}

std::optional<PlayerInfo> read_player_info(const std::filesystem::path& state) {
    const auto text = try_read_regular_file(state / PLAYER_INFO_FILE, PLAYER_INFO_MAX_BYTES);
    if (!text) return std::nullopt;
    const auto j = parse_json(*text);
    if (!j || !j->is_object()) return std::nullopt;
    const auto it = j->find(field::PORT);
    if (it == j->end() || !it->is_number_integer()) return std::nullopt;
    // A port beyond 16 bits names no server: taking it for one would aim the
    // request (or the page address) at some other port.
    PlayerInfo info;
    // Unsigned values above 65535 are refused. A signed integer reaches the else branch only when
    // negative and is refused unless it equals zero, which leaves the port at 0.
    if (it->is_number_unsigned()) {
        const auto port = it->get<std::uint64_t>();
        if (port > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
        info.port = static_cast<std::uint16_t>(port);
    } else if (it->get<std::int64_t>() != 0) {  // "-0" is 0
        return std::nullopt;
    }
    info.key = try_read_regular_file(state / PLAYER_KEY_FILE, PLAYER_KEY_MAX_BYTES).value_or("");
    return info;
}

std::optional<PlayerInfo> read_player_info() {
    if (!env_utf8("HOME")) return std::nullopt;
    return read_player_info(state_dir());
}

void remove_player_info(const std::filesystem::path& state, std::uint16_t port) {
    const auto info = read_player_info(state);
    if (!info || info->port != port) return;
    std::error_code ec;
    std::filesystem::remove(state / PLAYER_INFO_FILE, ec);
    std::filesystem::remove(state / PLAYER_KEY_FILE, ec);
}

std::optional<std::uint64_t> player_poll_age_ms() {
    const auto player = read_player_info();
    if (!player) return std::nullopt;
    try {
        HttpClient client(std::nullopt, PLAYER_STATE_TIMEOUT);
        client.direct_only();
        client.max_body(PLAYER_REPLY_MAX_BYTES);
        const HttpResponse r = client.get(player_request_url(*player, "state"));
        // A body that does not parse as JSON gives nothing. Only TransportError is caught here, so
        // any other error the client throws reaches the caller.
        if (const auto state = parse_json(r.body)) return json_member<std::uint64_t>(*state, "poll_age_ms");
    } catch (const TransportError&) {
        // A stale player.json: no player to ask.
    }
    return std::nullopt;
}

}  // namespace plim
