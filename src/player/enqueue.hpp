#pragma once
// Handing a clip to the shared player: the queue entry, the "enqueue" event,
// the caller's hint lines, and a drainer to play it.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "config/surface.hpp"

namespace plim {

// Queues the clip at `path` for the shared player and makes sure a drainer
// runs. `surface` is the explicit choice, if any.
void enqueue_clip(const std::filesystem::path& path, std::optional<Surface> surface);

// The lines that tell the caller its clip is queued at `depth` (1: next up).
void print_accepted(std::string_view name, std::size_t depth);

// Starts a drainer unless a live one of this version holds the lock.
void ensure_drainer(Surface surface);

// For a command waiting on a clip it queued: when the queue still holds
// entries and no live drainer holds the lock (the last one was killed, or
// died), starts one as queuing does, so the clip is not stranded. `surface`
// is the explicit choice, if any.
void revive_drainer(std::optional<Surface> surface);

// Starts this program as `__drain --surface <surface>`, detached.
void spawn_drainer(Surface surface);

}  // namespace plim
