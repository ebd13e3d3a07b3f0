#pragma once
// The waits around each clip: before it, until a player page is demonstrably
// polling; while it plays, until it ends, stalls, never starts or runs out of
// time. Both re-offer the surface when the page seems gone and give way as
// soon as another drainer has taken the lock. The verdict is decided elsewhere.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "base/clock.hpp"
#include "player/player_state.hpp"

namespace plim {

// Poll ages are wall-clock (against last_poll_ms); waits are monotonic.
inline constexpr std::chrono::milliseconds LIVE_POLL_AGE{2500};    // younger poll = polling page
inline constexpr std::chrono::milliseconds LIVE_CHECK_GAP{900};    // spacing of the three liveness checks
// A page that polled this recently, without a gap for as long as the three
// checks would take, and has not said it is leaving, needs no checks.
inline constexpr std::chrono::milliseconds STEADY_POLL_AGE{1000};
inline constexpr std::chrono::seconds AUDIENCE_WAIT_LIMIT{600};    // then the clip plays anyway
inline constexpr std::chrono::milliseconds AUDIENCE_WAIT_STEP{700};
inline constexpr std::chrono::seconds AUDIENCE_REOFFER{15};        // re-offer the surface after this long
// While a clip plays: how soon its end is noticed (a look reads a few atomics
// and the lock file).
inline constexpr std::chrono::milliseconds PLAY_STEP{100};
inline constexpr std::chrono::seconds NEVER_STARTED{28};           // no position this long after loading: skip
inline constexpr std::chrono::milliseconds REOPEN_SILENCE{9001};   // page silence that makes a re-offer worth it
inline constexpr std::chrono::seconds REOPEN_GAP{12};              // since loading or the previous re-offer
inline constexpr int REOPEN_MAX = 2;                               // re-offers per not-yet-started clip
inline constexpr std::chrono::seconds STALL{14};                   // no growth of the furthest position this long
inline constexpr std::chrono::milliseconds ONLINE_POLL_AGE{4000};  // during a stall: the page is still there
inline constexpr std::chrono::milliseconds GRACE_FLOOR{20000};     // duration floor of the offline grace
inline constexpr std::chrono::seconds GRACE_EXTRA{45};             // offline grace beyond the clip's duration
inline constexpr std::chrono::milliseconds GRACE_STEP{500};
inline constexpr std::chrono::seconds PLAY_CAP{300};               // least wait for one clip (not in the grace)
inline constexpr std::chrono::seconds PLAY_MARGIN{60};             // beyond the clip's duration: a late start, buffering
inline constexpr std::chrono::hours PLAY_LIMIT_MAX{3};             // whatever duration a page reports

// What the drainer lends the waits.
struct Supervision {
    Clock& clock;
    // The drainer's lock check: true while drainer.lock still names this process.
    std::function<bool()> lock_is_ours;
    // open_surface with the drainer's surface, page URL and kite settings.
    std::function<void()> offer_surface;
    // When the drainer opened the surface itself at start: the first wait for
    // a listener counts that as its last offer, so a page that is still
    // coming up is not offered (and a browser window restarted) a second time.
    std::optional<Clock::Mono> opened_at{};
    // Runs at every step of both waits: the drainer looks after the waiting
    // queue meanwhile (clips past their expiry, the listener's hold).
    std::function<void()> tend{};
};

// True when the page has polled within LIVE_POLL_AGE at three checks spaced
// LIVE_CHECK_GAP apart, and the playing page has not said it is leaving;
// false at the first failing check.
bool audience_is_live(const PlayerState& state, Clock& clock);

// Waits until a page is live (or AUDIENCE_WAIT_LIMIT has passed, then plays
// anyway); a steady page (`playing_page_is_steady`) is live at once, re-offering the surface and keeping `queued` up to date from the
// queue directory. False only when the lock was lost.
// `each_step`, when given, is called once per AUDIENCE_WAIT_STEP while it waits.
bool wait_for_audience(PlayerState& state, const Supervision& sup, const std::filesystem::path& queue_dir,
                       const std::function<void()>& each_step = {});

// How long one clip is followed at most: its reported duration plus
// PLAY_MARGIN, never less than PLAY_CAP nor more than PLAY_LIMIT_MAX.
std::chrono::milliseconds play_limit(std::uint64_t dur_ms);

// Follows the page's telemetry for clip `clip_id` until waiting for it should
// stop: it ends (the page's end report carries its final position and
// duration, so nothing is waited for after it), is skipped, never starts,
// stalls (no progress for STALL while the page is not paused) or outlasts
// play_limit. Writes at most one line to stderr. `each_step`, when given, is
// called once per PLAY_STEP while the clip plays.
void play_and_wait(PlayerState& state, std::uint64_t clip_id, const Supervision& sup,
                   const std::function<void()>& each_step = {});

}  // namespace plim
