#pragma once
// The drainer: the one long-running process behind the shared player. It holds
// drainer.lock, serves the player page on loopback, publishes its port in
// player.json, shows the page on the chosen surface and plays the queue.
#include <cstdint>
#include <filesystem>

#include "base/clock.hpp"

namespace plim {

struct DrainCmd;

inline constexpr const char* PLAYER_INFO_FILE = "player.json";

// {"port":N}, written by hand: no spaces, no newline.
void write_player_info(const std::filesystem::path& state, std::uint16_t port);

// The drainer from start to exit, its waits and idling measured on `clock`
// (`__drain` runs it on the real one).
void drain_player(const DrainCmd& cmd, Clock& clock);

}  // namespace plim
