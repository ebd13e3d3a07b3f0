#pragma once
// player.json, where the drainer publishes its player server's port.
// A stale file from an exited drainer is normal: readers find out by failing
// to connect.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace plim {

inline constexpr const char* PLAYER_INFO_FILE = "player.json";

// The most read of a reply from whatever server player.json names (a stale
// file may name anyone's port). The largest real one, /state, carries the
// timeline: at most 60 entries of 1 KiB, escaped.
inline constexpr std::size_t PLAYER_REPLY_MAX_BYTES = 1024 * 1024;

struct PlayerInfo {
    std::uint16_t port = 0;
};

// The port in `state`/player.json; nothing when the file is missing,
// unreadable, not a JSON object, or its `port` is not a non-negative integer
// that can name a TCP port.
std::optional<PlayerInfo> read_player_info(const std::filesystem::path& state);

// The same from the state directory; nothing without a home directory.
std::optional<PlayerInfo> read_player_info();

// {"port":N}, written by hand: no spaces, no newline.
void write_player_info(const std::filesystem::path& state, std::uint16_t port);

// Deletes `state`/player.json while it still names `port` (a drainer started
// since has published its own); failures are ignored.
void remove_player_info(const std::filesystem::path& state, std::uint16_t port);

}  // namespace plim
