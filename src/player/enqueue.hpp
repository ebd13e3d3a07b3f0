#pragma once
// Handing a clip to the shared player: the queue entry, the "enqueue" event,
// the caller's hint lines, and a drainer to play it.
#include <filesystem>
#include <optional>
#include <string>

#include "config/surface.hpp"
#include "queue/queue.hpp"

namespace plim {

// Queues the clip at `path` for the shared player and makes sure a drainer
// runs. `surface` is the explicit choice, if any. With a topic in `placement`
// the clip replaces the waiting clips of its thread and topic; clips past
// their expiry are taken out on the way. Returns the new entry's stamp (its
// id in the records of clips taken out).
std::string enqueue_clip(const std::filesystem::path& path, std::optional<Surface> surface,
                         const Placement& placement = {});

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
