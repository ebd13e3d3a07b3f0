#pragma once
// The drainer: the one long-running process behind the shared player. It holds
// drainer.lock, serves the player page on loopback, publishes its port in
// player.json, shows the page on the chosen surface and plays the queue.
#include <cstdint>
#include <filesystem>

namespace plim {

inline constexpr const char* PLAYER_INFO_FILE = "player.json";

// {"port":N}, written by hand: no spaces, no newline.
void write_player_info(const std::filesystem::path& state, std::uint16_t port);

}  // namespace plim
