#pragma once
// `status`: a broker's view of the shared player — is a drainer running, what
// is playing, what waits in the queue — without touching any of it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "player/drainer_lock.hpp"

namespace plim {

// A dead or hung player must not hold the caller up.
inline constexpr std::chrono::milliseconds STATE_TIMEOUT{600};

inline constexpr const char* IDLE_NOW_PLAYING = "  (idle — no clip playing)";

// Milliseconds as seconds in the shortest decimal form that reads back to the
// same value, without a fraction when whole: 3200 → "3.2", 10000 → "10".
std::string seconds_text(double ms);

// "  ▶ now playing "clip" on :port — 1.2s / 3.34s" from a /state body ("⏸ paused"
// in place of "▶ now playing" while the page is paused); the idle line when
// the body is not JSON.
std::string now_playing_line(std::string_view state_body, std::uint16_t port);

// "  k. name  [label]  (waiting #k)" from a queue entry's text, k its position
// (the clips ahead of it), "(next up)" at position 0; name "?" and no label
// when the entry could not be read or parsed. An urgent or low clip says so
// after its label ("  · urgent").
std::string queue_entry_line(std::size_t k, const std::optional<std::string>& entry_text);

struct StatusView {
    std::optional<DrainerLock> live_drainer;  // the lock's holder, when that process exists
    std::string now_playing = IDLE_NOW_PLAYING;
    std::vector<std::optional<std::string>> entries;  // queue entry texts, oldest first
    // The front entry is the drainer's current clip (it holds the entry's
    // claim): shown as now playing, not as waiting. Positions count it still,
    // as `check` does: an entry's position is its place in the queue.
    bool front_playing = false;
    // While a drainer holds a clip at the front without playing it (it waits
    // for a listener): why no page may be there, the last surface failure.
    std::optional<std::string> surface_failure;
    // The listener's hold, while it is on: its end (wall ms), and now.
    std::optional<std::uint64_t> hold_until_ms;
    std::uint64_t now_ms = 0;
};

// The whole report: header, drainer, now playing, queue, hints.
std::string format_status(const StatusView& view);

// The same facts for programs, one object (keys ascending):
// {"drainer":{"pid","version"}|null, "hold":until_ms|null,
//  "now_playing":{"clip","port","position_s","duration_s","paused"}|null,
//  "queue":[{"position","name","label","path"}]} with only the waiting entries.
// `state_body` is the player's /state answer when it gave one; a queue entry
// that cannot be read has name and path null.
std::string status_json(const StatusView& view, const std::optional<std::string>& state_body, std::uint16_t port);

}  // namespace plim
