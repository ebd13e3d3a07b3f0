#pragma once
// player.json, where the drainer publishes its player server's port, and
// player.key beside it, the server's access key (readable by this user only).
// A stale file from an exited drainer is normal: readers find out by failing
// to connect.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plim {

inline constexpr const char* PLAYER_INFO_FILE = "player.json";
inline constexpr const char* PLAYER_KEY_FILE = "player.key";

// The most read of a reply from whatever server player.json names (a stale
// file may name anyone's port). The largest real one, /state, carries the
// timeline: at most 60 entries of 1 KiB, escaped.
inline constexpr std::size_t PLAYER_REPLY_MAX_BYTES = 1024 * 1024;

struct PlayerInfo {
    std::uint16_t port = 0;
    std::string key;  // "" when player.key is missing or unreadable: the player then refuses us
};

// The port in `state`/player.json, with the key in player.key; nothing when
// player.json is missing, unreadable, not a JSON object, or its `port` is not
// a non-negative integer that can name a TCP port.
std::optional<PlayerInfo> read_player_info(const std::filesystem::path& state);

// The same from the state directory; nothing without a home directory.
std::optional<PlayerInfo> read_player_info();

// player.key (mode 0600, the key alone) and then {"port":N} in player.json,
// written by hand: no spaces, no newline. A reader that finds the new port
// finds the new key.
void write_player_info(const std::filesystem::path& state, std::uint16_t port, std::string_view key);

// Deletes `state`/player.json and player.key while player.json still names
// `port` (a drainer started since has published its own); failures are ignored.
void remove_player_info(const std::filesystem::path& state, std::uint16_t port);

// The address of one of the player's routes for a command of ours:
// "http://127.0.0.1:PORT/ROUTE?QUERY&key=KEY".
std::string player_request_url(const PlayerInfo& info, std::string_view route, std::string_view query = {});

// A page that has not polled for longer than this is not there.
inline constexpr std::uint64_t OFFLINE_POLL_AGE_MS = 4000;

// How long ago a page last polled the live player (its /state, asked at
// once: a slow answer is as good as none); nothing without an answer.
std::optional<std::uint64_t> player_poll_age_ms();

}  // namespace plim
