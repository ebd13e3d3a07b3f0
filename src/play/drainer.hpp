#pragma once
// The drainer: the one long-running process behind the shared player. It holds
// drainer.lock, serves the player page on loopback and publishes its port in
// player.json.
#include <chrono>
#include <cstdint>
#include <filesystem>

namespace plim {

inline constexpr const char* PLAYER_INFO_FILE = "player.json";
inline constexpr std::chrono::milliseconds IDLE_STEP{600};
inline constexpr std::chrono::seconds IDLE_CLOSE{120};

// {"port":N}, written by hand: no spaces, no newline.
void write_player_info(const std::filesystem::path& state, std::uint16_t port);

}  // namespace plim
