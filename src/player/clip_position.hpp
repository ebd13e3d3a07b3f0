#pragma once
// Where the player is in a clip, as its /state reports it: what a person
// waiting on that clip at a terminal is shown.
#include <functional>
#include <optional>
#include <string>

namespace plim {

class ProgressLine;

struct ClipPosition {
    double last_ms = 0;
    double dur_ms = 0;
};

// The position of `clip` (a queue entry's name) when the drainer's player
// answers at once and is playing that clip; nothing otherwise.
std::optional<ClipPosition> fetch_clip_position(const std::string& clip);

// "▶ clip.mp3 1.2s / 3.3s", the name made safe for a terminal.
std::string clip_position_text(const std::string& clip, const ClipPosition& position);

// What a wait does between its looks at the log: show `clip`'s position on
// `line`, or nothing at all without a line.
std::function<void()> show_clip_position(ProgressLine* line, const std::string& clip);

}  // namespace plim
