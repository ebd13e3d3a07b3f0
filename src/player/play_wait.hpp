#pragma once
// `--wait` for `play` and `say --play`: block until the clip has been played
// (or given up on) and say how it went — without turning the verdict into an
// exit status, which stays the business of `--confirm` and `check`.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "config/surface.hpp"

namespace plim {

// Blocks until the first "clip_end" of `clip` (from `src`, when given)
// written at or after `since` (wall ms), or `limit_s` seconds; prints one line
// on stderr either way. A queue left without a drainer meanwhile gets one
// (with the command's `surface` choice).
void wait_for_playback(const std::string& clip, std::uint64_t since, std::uint64_t limit_s,
                       Clock& clock = real_clock(), const std::optional<std::string>& src = std::nullopt,
                       std::optional<Surface> surface = std::nullopt,
                       const std::optional<std::string>& entry = std::nullopt);

}  // namespace plim
