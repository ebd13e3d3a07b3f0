#pragma once
// Handing a clip to the shared player: the queue entry, the "enqueue" event,
// the caller's hint lines, and a drainer to play it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The part of queuing that does not depend on where the audio comes from:
// `placement` and the editor address go into `entry`, which is put in view
// under `stamp`; the "enqueue" record names `logged_mp3`; the clips it
// replaces and those past their expiry are taken out. Returns the entry's
// place in the play order (1 = next up).
std::size_t place_entry(const std::filesystem::path& queue, QueueEntry& entry, const std::string& stamp,
                        std::uint64_t now, const Placement& placement, const std::string& logged_mp3);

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
