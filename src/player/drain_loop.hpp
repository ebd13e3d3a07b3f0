#pragma once
// The drainer's main loop: the queue's next entry (`read_queue`'s order: the
// most urgent, oldest first) one clip at a time — wait for a listener, load
// the clip, follow it, have its verdict decided, retry a clip nobody heard
// start, remove what is finished — and, with the queue empty, idle until
// IDLE_CLOSE or until another drainer takes the lock. While the listener holds
// the player it starts urgent clips only; the others wait (and may expire).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "player/player_state.hpp"
#include "player/supervision.hpp"

namespace plim {

// Between queue checks while the queue is empty: a clip queued meanwhile waits
// at most this long for the drainer (a look is one directory listing).
inline constexpr std::chrono::milliseconds IDLE_STEP{100};
inline constexpr std::chrono::seconds IDLE_CLOSE{120};      // an empty queue this long ends the drainer
inline constexpr std::uint64_t MAX_RETRIES = 3;             // re-queues of a clip with verdict "no-playback"
inline constexpr std::chrono::milliseconds HOLD_STEP{600};  // between looks while held clips wait
inline constexpr std::chrono::seconds TEND_STEP{1};         // expiry and hold looked at this often while waiting
// A clip still being synthesized that has not grown for this long never will:
// one chunk's worst case is four 45-second attempts and 2.4 s of retry delays.
inline constexpr std::chrono::seconds GROWTH_SILENCE{200};

// What the loop needs from the drainer's start.
struct DrainSettings {
    std::filesystem::path queue_dir;  // the state directory's queue/: the hold is read beside it
    std::string surface_word;  // "wendral" or "kite", as clip_start reports it
    std::uint16_t port = 0;
    std::filesystem::path resume_file;  // where the listener was in the clip playing; none when empty
    // Offers the page at the editor address a clip was queued from (a proxy
    // URL template), when it is not the drainer's own; once per address.
    std::function<void(const std::string&)> offer_at_editor{};
};

// One queue entry made ready to play. Missing members are filled in from the
// audio file's name and sidecar.
struct GatheredClip {
    Json entry;                 // the entry as read, rewritten as-is on a retry
    std::string mp3;
    bool snapshot = false;      // mp3 is a staged copy, deleted with the entry
    std::string name;
    std::string label;
    std::string meta;
    std::string words;          // JSON text of the transcript words
    std::uint64_t attempts = 0;
    std::optional<std::string> src;  // where it came from, when known
    std::optional<std::string> editor{};  // the editor address it was queued from
    bool growing = false;       // still being synthesized: see growing_clip
};

// Reads an entry's text. Nothing when it is broken (unreadable JSON, or no
// string `mp3`); the audio is not looked at here.
std::optional<GatheredClip> gather_clip(std::string_view entry_text);

// How the loop ended.
enum class DrainEnd { idle, superseded, stopped };

// Plays the queue until it has stayed empty for IDLE_CLOSE, the lock is lost
// or a stop signal arrived (`drain_stop_requested`; the entry being played
// then stays queued). Audio that is not a regular file of at most
// MAX_CLIP_BYTES is given up with "clip_gave_up", never read.
// Clip ids start at 1. Every wait goes through `sup.clock`.
DrainEnd drain_queue(PlayerState& state, const Supervision& sup, const DrainSettings& settings);

}  // namespace plim
