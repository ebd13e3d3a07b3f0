#pragma once
// Housekeeping of ~/.plim/tts/clips/: staged copies left behind by clips that
// never finished (a drainer killed mid-clip, an entry removed by hand).
#include <chrono>
#include <filesystem>

namespace plim {

inline constexpr std::chrono::seconds STAGED_MAX_AGE{3600};

// Copies `from` to `to` with its permission bits, for a clip being queued;
// false (and no partial copy left) when it cannot, or when `from` is no
// regular file of at most MAX_CLIP_BYTES on an ordinary file system.
bool stage_copy(const std::filesystem::path& from, const std::filesystem::path& to);

// Deletes the staged copy `copy` names, only when it lies directly inside
// `clips_dir` once both are resolved: an entry saying `"snapshot": true` is
// input, and a path that leads elsewhere (`..`, a linked directory) is left
// alone. Returns whether it was inside; failures to delete are ignored.
bool remove_staged_copy(const std::filesystem::path& clips_dir, const std::filesystem::path& copy);

// Deletes every file in `clips_dir` modified more than STAGED_MAX_AGE before
// `now`, except the audio a queue entry in `queue_dir` still names: that clip
// is waiting to be played, however long it has waited. Files without readable
// times, or with times in the future, stay. Every failure is ignored.
void remove_stale_staged_copies(const std::filesystem::path& clips_dir, const std::filesystem::path& queue_dir,
                                std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

}  // namespace plim
