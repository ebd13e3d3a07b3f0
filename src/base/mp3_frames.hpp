#pragma once
// How long an MP3 plays, from its frames: every MPEG audio frame header says
// how many samples it holds and at what rate. A clip's length, not its size,
// is what a wait for it has to allow.
#include <optional>
#include <string_view>

namespace plim {

// The playing time of the MPEG audio frames in `bytes` (after any ID3v2 tag),
// in seconds; nothing when no frame is found there. Walks frame to frame, so
// it is linear in the size; bytes that are no frame end the walk.
std::optional<double> mp3_duration_s(std::string_view bytes);

}  // namespace plim
