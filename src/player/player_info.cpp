#include "player/player_info.hpp"

#include <limits>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "events/event_log.hpp"

namespace plim {
namespace {

constexpr std::uint64_t PLAYER_INFO_MAX_BYTES = 4096;  // {"port":N}

}  // namespace

void write_player_info(const std::filesystem::path& state, std::uint16_t port) {
    write_file(state / PLAYER_INFO_FILE, fmt::format("{{\"port\":{}}}", port));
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
    if (it->is_number_unsigned()) {
        const auto port = it->get<std::uint64_t>();
        if (port > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
        return PlayerInfo{static_cast<std::uint16_t>(port)};
    }
    if (it->get<std::int64_t>() == 0) return PlayerInfo{0};  // "-0"
    return std::nullopt;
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
}

}  // namespace plim
