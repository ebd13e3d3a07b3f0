#pragma once
// What became of a played clip, and the two ways other processes ask about it:
// `check` at once, and the confirmation wait of `say --play --confirm`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "config/surface.hpp"
#include "player/player_state.hpp"

namespace plim {

enum class Verdict {
    ok,           // played to its end (or within 0.75 s of it) without a media error
    partial,      // started, stopped short, no media error
    no_playback,  // no position above zero was ever reported, no media error
    error,        // the page reported a media error
    skipped,      // ended early on purpose (the page's skip button, `control skip`): not heard
};

// "ok", "partial", "no-playback", "error", "skipped".
std::string_view verdict_text(Verdict v);

// The verdict from what the page reported: duration and furthest position in
// ms, media error code (0 = none), and whether it reported the end; and
// whether a skip was asked for before the end (a clip already heard to its
// end stays "ok").
Verdict choose_verdict(std::uint64_t dur_ms, std::uint64_t reached_ms, std::uint64_t err, bool done,
                       bool skipped = false);

// Decides the verdict of the clip that just played ("no-playback" unless its
// audio was served: telemetry alone proves nothing), prints the PLAYBACK lines
// (and a hint unless it played fully), appends "clip_end" and counts the clip
// in `served`. The record carries `src` when the clip's source is known. It
// is the one word on the clip its waiters and `check` go by: a record that
// cannot be written (a full disk) is tried again every VERDICT_LOG_STEP for
// up to VERDICT_LOG_TRIES more times before the drainer moves on.
Verdict decide_verdict(PlayerState& state, std::string_view clip, const std::optional<std::string>& src = std::nullopt,
                       Clock& clock = real_clock());

// How long `say --confirm` and the other waits follow an MP3: 150 s for the
// queue and the listener, plus its playing time from its frames, plus a
// minute; 180 s when it has no frames to read.
std::uint64_t confirm_timeout(const std::filesystem::path& mp3);

// Pause between looks at the log while waiting for a confirmation: a look
// reads only what was appended since the last, so the verdict is known a
// moment after the drainer logs it.
inline constexpr std::chrono::milliseconds CONFIRM_LOOK{25};
// Pause between the waits' other chores (troubles to tell, the position
// line, a drainer to revive).
inline constexpr std::chrono::milliseconds CONFIRM_POLL{700};
inline constexpr std::chrono::milliseconds VERDICT_LOG_STEP{500};
inline constexpr int VERDICT_LOG_TRIES = 120;
// How often a waiting command checks that a drainer is there to play the queue.
inline constexpr std::chrono::seconds REVIVE_GAP{5};

// Why a clip was taken out of the queue before it played: it has no verdict
// and never will.
enum class TakenOut { no, cancelled, superseded, expired };

// A clip's "clip_end" as the waits report it: the verdict ("?" when missing)
// and reached/duration seconds in their shortest form ("0" when missing).
struct ClipEnd {
    std::string verdict;
    std::string reached_s;
    std::string dur_s;
    TakenOut taken_out = TakenOut::no;
    std::string replaced_by;  // superseded: the name of the clip that replaced it
};

// Blocks until the clip's last word written at or after `since` (wall ms) is
// in the log (`ClipEndWatch`: its final "clip_end", a cancel, a giving up),
// looking every CONFIRM_LOOK. Once `limit_s` seconds have passed without one:
// a "no-playback" end still waiting for its retry if there is one, else
// nothing. Never fails on I/O. `between_looks` runs after the first look that
// finds nothing and then every CONFIRM_POLL. With `src`, a record that names
// another place does not count; with `entry` (the stamp `enqueue_clip`
// returned), neither does the record of another entry taken out (a clip of the
// same name queued before).
std::optional<ClipEnd> wait_for_clip_end(const std::string& clip, std::uint64_t since, std::uint64_t limit_s,
                                         Clock& clock = real_clock(),
                                         const std::function<void()>& between_looks = {},
                                         const std::optional<std::string>& src = std::nullopt,
                                         const std::optional<std::string>& entry = std::nullopt);

// wait_for_clip_end showing the clip's position meanwhile to a person at a
// terminal (see `terminal_progress`); the line is gone when it returns. Every
// REVIVE_GAP it also starts a drainer if the queue is left without one
// (`revive_drainer`, with the waiting command's `surface` choice).
std::optional<ClipEnd> watch_for_clip_end(const std::string& clip, std::uint64_t since, std::uint64_t limit_s,
                                          Clock& clock, const std::optional<std::string>& src = std::nullopt,
                                          std::optional<Surface> surface = std::nullopt,
                                          const std::optional<std::string>& entry = std::nullopt);

// wait_for_clip_end for `say --confirm`: returns when the verdict is "ok"
// (after printing CONFIRMED); otherwise prints why and throws Exit{5}.
void wait_for_confirmation(const std::string& clip, std::uint64_t since, std::uint64_t limit_s,
                           Clock& clock = real_clock(), const std::optional<std::string>& src = std::nullopt,
                           std::optional<Surface> surface = std::nullopt,
                           const std::optional<std::string>& entry = std::nullopt);

// What a waiter says of a clip taken out before it played, for `--confirm`
// (the "✗ …" lines and hint) and for `--wait` (one "! …" line).
std::string taken_out_confirm_text(const std::string& shown, const ClipEnd& end);
std::string taken_out_wait_text(const std::string& shown, const ClipEnd& end);

}  // namespace plim
