#include "player/supervision.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "events/event_log.hpp"
#include "queue/queue.hpp"

namespace plim {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The poll age that "audience_wait" reports for a page that never polled, and
// the cap for older ones.
constexpr std::uint64_t NEVER_POLLED_AGE = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool polled_within(const PlayerState& state, std::uint64_t now_wall, milliseconds limit, bool inclusive) {
    const auto age = state.poll_age_ms(now_wall);
    if (!age) return false;
    const auto max = static_cast<std::uint64_t>(limit.count());
    return inclusive ? *age <= max : *age < max;
}

}  // namespace

std::chrono::milliseconds play_limit(std::uint64_t dur_ms) {
    constexpr auto least = static_cast<std::uint64_t>(duration_cast<milliseconds>(PLAY_CAP).count());
    constexpr auto margin = static_cast<std::uint64_t>(duration_cast<milliseconds>(PLAY_MARGIN).count());
    constexpr auto most = static_cast<std::uint64_t>(duration_cast<milliseconds>(PLAY_LIMIT_MAX).count());
    // In plain unsigned milliseconds: a page may report an absurd duration.
    const std::uint64_t wanted = dur_ms > most ? most : dur_ms + margin;
    return milliseconds(static_cast<milliseconds::rep>(std::clamp(wanted, least, most)));
}

bool audience_is_live(const PlayerState& state, Clock& clock) {
    for (int check = 0; check < 3; ++check) {
        if (check > 0) clock.sleep_for(LIVE_CHECK_GAP);
        // A page that said it is leaving is gone, however recent its last poll.
        if (!polled_within(state, clock.wall_ms(), LIVE_POLL_AGE, false) || state.playing_page_left()) return false;
    }
    return true;
}

bool wait_for_audience(PlayerState& state, const Supervision& sup, const std::filesystem::path& queue_dir,
                       const std::function<void()>& each_step) {
    Clock& clock = sup.clock;
    // The page that just played the last clip, still polling, is not asked
    // three more times: it is no more present after the checks than now.
    constexpr auto steady_run = std::chrono::duration_cast<milliseconds>(2 * LIVE_CHECK_GAP);
    if (state.playing_page_is_steady(clock.wall_ms(), static_cast<std::uint64_t>(STEADY_POLL_AGE.count()),
                                     static_cast<std::uint64_t>(steady_run.count())))
        return true;
    if (audience_is_live(state, clock)) return true;

    const auto age = state.poll_age_ms(clock.wall_ms());
    append_event(kind::AUDIENCE_WAIT, {{field::POLL_AGE_MS, age ? std::min(*age, NEVER_POLLED_AGE) : NEVER_POLLED_AGE}});

    const Clock::Mono start = clock.mono_now();
    // The drainer's own opening of the surface, or as if the last offer were
    // long ago, so the first round offers at once.
    Clock::Mono last_offer = sup.opened_at.value_or(start - seconds(60));
    for (;;) {
        const Clock::Mono now = clock.mono_now();
        if (now - start >= AUDIENCE_WAIT_LIMIT) {
            // Played to whoever may be there: the clip is buffered, not lost.
            append_event(kind::AUDIENCE_TIMEOUT, {{field::WAITED_S, static_cast<std::uint64_t>(AUDIENCE_WAIT_LIMIT.count())}});
            return true;
        }
        if (!sup.lock_is_ours()) return false;
        if (sup.tend) sup.tend();
        if (polled_within(state, clock.wall_ms(), LIVE_POLL_AGE, false) && audience_is_live(state, clock)) {
            const auto waited = duration_cast<seconds>(clock.mono_now() - start).count();
            append_event(kind::AUDIENCE_OK, {{field::WAITED_S, static_cast<std::uint64_t>(waited)}});
            return true;
        }
        if (clock.mono_now() - last_offer > AUDIENCE_REOFFER) {
            sup.offer_surface();
            last_offer = clock.mono_now();
        }
        // The page's chip counts the clips behind the one about to play, as the
        // drain loop does: counting that clip too would show "+1 queued" beside
        // the only clip once the listener arrives. An unlistable queue counts 0.
        const std::size_t entries = count_queue(queue_dir).value_or(0);
        state.queued = entries == 0 ? 0 : entries - 1;
        if (each_step) each_step();
        clock.sleep_for(AUDIENCE_WAIT_STEP);
    }
}

void play_and_wait(PlayerState& state, std::uint64_t clip_id, const Supervision& sup,
                   const std::function<void()>& each_step) {
    Clock& clock = sup.clock;
    const Clock::Mono start = clock.mono_now();
    std::uint64_t best = 0;
    Clock::Mono last_progress = start;
    int reoffers = 0;
    bool reoffered = false;
    Clock::Mono last_offer = start;
    bool grace_logged = false;

    for (;;) {
        if (!sup.lock_is_ours()) return;
        if (state.current_id() != clip_id) return;
        // Skipped: ended now, by the listener or an agent.
        if (state.skip_id.load() == clip_id) return;
        if (sup.tend) sup.tend();
        if (state.done.load()) return;
        // The page reports a media error once and never retries it: nothing
        // more will come of this clip, so it is judged now, not after the
        // never-started or stall limits.
        if (state.err.load() != 0) return;
        // Nothing more will come of a clip whose synthesis failed for good.
        if (state.growth_failed.load()) return;
        const Clock::Mono now = clock.mono_now();
        const std::uint64_t reached = state.reached_ms.load();
        if (reached > best) {
            best = reached;
            last_progress = now;
        }
        const std::uint64_t wall = clock.wall_ms();
        const auto polled_age = state.poll_age_ms(wall);
        const std::uint64_t age = polled_age.value_or(std::numeric_limits<std::uint64_t>::max());

        // A listener's pause (or `control pause`) is not a stall: the stall
        // clock waits while a page that is still there says it is paused.
        // The clip's overall limit still runs.
        if (best > 0 && state.paused.load() && polled_within(state, wall, ONLINE_POLL_AGE, true)) last_progress = now;
        // Nor is a page that waits for the next part of a clip still being
        // synthesized; the growth has bounds of its own.
        if (best > 0 && state.current_growing() && polled_within(state, wall, ONLINE_POLL_AGE, true))
            last_progress = now;

        if (best == 0) {
            if (reoffers < REOPEN_MAX && age >= static_cast<std::uint64_t>(REOPEN_SILENCE.count()) &&
                now - last_offer > REOPEN_GAP) {
                append_event(kind::PLAYER_REOPEN, {{field::ID, clip_id},
                                                   {field::POLL_AGE_MS, age},
                                                   {field::ATTEMPT, static_cast<std::uint64_t>(reoffers + 1)}});
                ++reoffers;
                reoffered = true;
                sup.offer_surface();
                last_offer = now;
            }
            if (clock.mono_now() - start >= NEVER_STARTED) {
                fmt::print(stderr, "# clip never started within {}s{} — skipping so the queue advances\n",
                           NEVER_STARTED.count(), reoffered ? " (even after re-opening the tab)" : "");
                return;
            }
        } else if (now - last_progress >= STALL) {
            bool stalled = polled_within(state, wall, ONLINE_POLL_AGE, true);
            if (!stalled) {
                // In plain unsigned milliseconds: a page may report an absurd duration.
                const std::uint64_t floor = std::max<std::uint64_t>(state.dur_ms.load(), GRACE_FLOOR.count());
                const std::uint64_t extra = duration_cast<milliseconds>(GRACE_EXTRA).count();
                const std::uint64_t grace = floor > UINT64_MAX - extra ? UINT64_MAX : floor + extra;
                stalled = static_cast<std::uint64_t>(duration_cast<milliseconds>(now - start).count()) >= grace;
            }
            if (!stalled) {
                // The page is silent: a fully downloaded clip may still be
                // playing on a device that cannot reach us, and the page tells
                // the truth on its next poll. No play limit here.
                if (!grace_logged) {
                    append_event(kind::OFFLINE_GRACE,
                                 {{field::ID, clip_id}, {field::REACHED_MS, best}, {field::DUR_MS, state.dur_ms.load()}});
                    grace_logged = true;
                }
                clock.sleep_for(GRACE_STEP);
                if (!sup.lock_is_ours()) return;
                continue;
            }
            fmt::print(stderr, "# clip stalled at {:.1f}s (no progress {}s) — advancing queue\n",
                       static_cast<double>(best) / 1000.0, STALL.count());
            return;
        }
        if (clock.mono_now() - start >= play_limit(state.dur_ms.load())) return;
        if (each_step) each_step();
        clock.sleep_for(PLAY_STEP);
        if (!sup.lock_is_ours()) return;
    }
}

}  // namespace plim
