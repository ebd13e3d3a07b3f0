#pragma once
// `control`: hands a playback command to the live player page through the
// player server's command route; the page runs it on its next poll.
#include <chrono>
#include <string>
#include <string_view>

namespace plim {

inline constexpr std::chrono::seconds CONTROL_TIMEOUT{30};

// The action as it travels in the query: exactly as typed, except the bytes
// that cannot stand in a request line as they are (space, control characters,
// "#", anything beyond ASCII), which are percent-encoded. "replay", "pause"
// and the like travel unchanged.
std::string action_query_text(std::string_view action);

}  // namespace plim
