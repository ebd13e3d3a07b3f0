#pragma once
// The drainer: the one long-running process behind the shared player. It holds
// drainer.lock, serves the player page on loopback, publishes its port in
// player.json, shows the page on the chosen surface and plays the queue.
#include <optional>

#include "base/clock.hpp"
#include "config/surface.hpp"

namespace plim {

// The drainer from start to exit, its waits and idling measured on `clock`
// (`__drain` runs it on the real one). `surface` is the explicit choice, if any.
void drain_player(std::optional<Surface> surface, Clock& clock);

}  // namespace plim
