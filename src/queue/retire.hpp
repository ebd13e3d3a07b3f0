#pragma once
// Waiting clips the queue itself takes out, each with a record of its own so
// that `check` and the clip's waiters can say why it will never play: a clip
// replaced by a newer one of the same thread and topic, and a clip not
// started before its expiry. Like `cancel`, they take only entries nobody
// holds: a clip that has started plays on.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "queue/queue.hpp"

namespace plim {

// Takes out every waiting entry with `by`'s label and topic (a topic is
// needed: "" replaces nothing) except the entry `by_stamp` names (`by`
// itself), each with a "clip_superseded" record naming `by` as its
// replacement. Returns how many were taken out.
std::size_t supersede_waiting(const std::filesystem::path& queue_dir, const std::filesystem::path& clips_dir,
                              const QueueEntry& by, std::string_view by_stamp);

// Takes out every waiting entry whose `expires_ms` is at or before `now_ms`
// (wall), each with a "clip_expired" record. Returns how many were taken out.
std::size_t expire_waiting(const std::filesystem::path& queue_dir, const std::filesystem::path& clips_dir,
                           std::uint64_t now_ms);

}  // namespace plim
