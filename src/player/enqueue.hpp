#pragma once
// Handing a clip to the shared player: the queue entry, the "enqueue" event,
// the caller's hint lines, and a drainer to play it.
#include <filesystem>
#include <optional>

#include "config/surface.hpp"

namespace plim {

// Queues the clip at `path` for the shared player and makes sure a drainer
// runs. `surface` is the explicit choice, if any.
void enqueue_clip(const std::filesystem::path& path, std::optional<Surface> surface);

// Starts a drainer unless a live one of this version holds the lock.
void ensure_drainer(Surface surface);

// Starts this program as `__drain --surface <surface>`, detached.
void spawn_drainer(Surface surface);

}  // namespace plim
