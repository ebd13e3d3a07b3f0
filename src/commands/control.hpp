#pragma once
// `control`: hands a playback command to the live player page through the
// player server's command route; the page runs it on its next poll.
#include <chrono>
#include <string>
#include <string_view>

namespace plim {

inline constexpr std::chrono::seconds CONTROL_TIMEOUT{30};

// What the player page runs; it ignores any other text, so anything else is
// refused before it is sent.
// "skip" is the player's own: it ends the playing clip at once (verdict
// "skipped") and the next one starts as usual.
inline constexpr std::string_view CONTROL_ACTIONS[] = {"replay", "play", "pause", "toggle", "skip"};
inline constexpr std::string_view SKIP_ACTION = "skip";

// One of CONTROL_ACTIONS, compared without regard to ASCII case as the page does.
bool is_control_action(std::string_view action);

// `action` is "skip", in any case.
bool is_skip_action(std::string_view action);

// The action as it travels in the query: exactly as typed, except the bytes
// that cannot stand in a request line as they are (space, control characters,
// "#", anything beyond ASCII), which are percent-encoded. "replay", "pause"
// and the like travel unchanged.
std::string action_query_text(std::string_view action);

}  // namespace plim
