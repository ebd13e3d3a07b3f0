#include "player/verdict.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <set>
#include <utility>
#include <vector>
#include <system_error>

#include "base/env.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/mp3_frames.hpp"
#include "base/hints.hpp"
#include "base/progress_line.hpp"
#include "base/utf8.hpp"
#include "events/clip_records.hpp"
#include "events/kind_watch.hpp"
#include "events/event_log.hpp"
#include "player/clip_position.hpp"
#include "player/enqueue.hpp"
#include "player/player_info.hpp"
#include "queue/queue.hpp"
#include "surfaces/env_snapshot.hpp"
#include "surfaces/surfaces.hpp"

namespace plim {

namespace {

// A clip that got this close to its reported end counts as played fully:
// pages often stop reporting a fraction before the end.
constexpr double END_TOLERANCE_S = 0.75;

// The confirmation limit: this long for the queue and the listener, then the
// clip's own length (from its frames) and the minute the player allows beyond
// it; the fallback for a file whose length cannot be read.
constexpr std::uint64_t CONFIRM_BASE_S = 150;
constexpr std::uint64_t CONFIRM_BEYOND_CLIP_S = 60;
constexpr std::uint64_t CONFIRM_FALLBACK_S = 180;

// How far before its hand-off a waiting command looks for surface failures.
constexpr std::uint64_t SURFACE_LOOKBACK_MS = 60000;

// What a waiting command tells of a surface the player could not open: the
// listener has no page, so nobody hears the clip until there is one.
std::string surface_failure_text(const Json& failure) {
    const auto text_of = [&](const char* name) {
        const auto it = failure.find(name);
        return it != failure.end() && it->is_string() ? terminal_text(it->get<std::string>()) : std::string("?");
    };
    const std::string surface = text_of(field::SURFACE);
    const std::string other(surface == surface_name(Surface::Kite) ? surface_name(Surface::Wendral)
                                                                    : surface_name(Surface::Kite));
    std::string by_hand = "`plim-tts reopen` once the editor is back";
    if (!env_utf8(VSCODE_PROXY_URI))
        if (const auto info = read_player_info()) by_hand = "open " + page_url(info->port) + " in a browser";
    return fmt::format(
        "! the player cannot reach the listener: it could not open the {} surface ({})\n"
        "# hint: nobody hears this clip until a player page is open. Queue it with `--surface {}`,\n"
        "#       or {}. Still waiting for it.\n",
        surface, text_of(field::ERROR), other, by_hand);
}

// What a waiting command tells of a page the player refused: a person opened
// it at an address the player does not answer to (the page itself tells them
// where to go).
std::string page_refused_text(const Json& refusal) {
    const auto text_of = [&](const char* name) {
        const auto it = refusal.find(name);
        return it != refusal.end() && it->is_string() ? terminal_text(it->get<std::string>()) : std::string("?");
    };
    return fmt::format(
        "! the player refused a page opened as {} ({})\n"
        "# hint: that page now says where to open the player instead; `plim-tts reopen` offers the\n"
        "#       editor's tab at the address the player answers to. Still waiting for it.\n",
        text_of(field::HOST), text_of(field::REASON));
}

// A log that is not a regular file never shows the clip's end: said once,
// before the wait and its progress line start.
void tell_if_log_not_regular() {
    std::filesystem::path log;
    try {
        log = state_dir() / EVENTS_FILE;
    } catch (const Error&) {
        return;  // no home: the wait runs to its deadline, as it always has
    }
    bool not_regular = false;
    if (const int fd = open_event_log(log, not_regular); fd >= 0) ::close(fd);
    if (not_regular) print_event_log_not_regular(log);
}

// A reached_s / dur_s member as the confirmation lines show it: shortest
// round-trip form, no fraction when whole; 0 when missing or not a number.
std::string member_seconds_text(const Json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_number()) return "0";
    if (it->is_number_unsigned()) return fmt::format("{}", it->get<std::uint64_t>());
    if (it->is_number_integer()) return fmt::format("{}", it->get<std::int64_t>());
    return fmt::format("{}", it->get<double>());
}

}  // namespace

std::string_view verdict_text(Verdict v) {
    switch (v) {
        case Verdict::ok: return "ok";
        case Verdict::partial: return "partial";
        case Verdict::no_playback: return "no-playback";
        case Verdict::error: return "error";
        case Verdict::skipped: return "skipped";
    }
    return "error";
}

Verdict choose_verdict(std::uint64_t dur_ms, std::uint64_t reached_ms, std::uint64_t err, bool done,
                       bool skipped) {
    const double dur_s = static_cast<double>(dur_ms) / 1000.0;
    const double reached_s = static_cast<double>(reached_ms) / 1000.0;
    if (err != 0) return Verdict::error;
    if (done) return Verdict::ok;
    if (skipped) return Verdict::skipped;
    // Nothing reported as played is never "ok", however short the clip: a
    // clip under the tolerance would otherwise pass without playing at all.
    if (reached_s <= 0) return Verdict::no_playback;
    return dur_s > 0 && reached_s >= dur_s - END_TOLERANCE_S ? Verdict::ok : Verdict::partial;
}

Verdict decide_verdict(PlayerState& state, std::string_view clip, const std::optional<std::string>& src,
                       Clock& clock) {
    // Each number is one atomic read; the server thread may still be writing.
    const std::uint64_t dur_ms = state.dur_ms.load();
    const std::uint64_t reached_ms = state.reached_ms.load();
    const std::uint64_t err = state.err.load();
    const bool done = state.done.load();
    const std::uint64_t id = state.current_id();
    const bool skipped = id != 0 && state.skip_id.load() == id;
    Verdict verdict = choose_verdict(dur_ms, reached_ms, err, done, skipped);
    // Positions reported for audio the player never handed out are not
    // playback, whoever sent them.
    if (!state.audio_served() && (verdict == Verdict::ok || verdict == Verdict::partial)) verdict = Verdict::no_playback;
    // A clip whose synthesis failed for good never had its end to play,
    // whatever the page made of the part it had.
    if (state.growth_failed.load() && verdict == Verdict::ok) verdict = Verdict::partial;
    const double dur_s = static_cast<double>(dur_ms) / 1000.0;
    const double reached_s = static_cast<double>(reached_ms) / 1000.0;

    fmt::print(stderr, "PLAYBACK verdict={} reported_duration={:.1f}s reached={:.1f}s ended={} err_code={}\n",
               verdict_text(verdict), dur_s, reached_s, done, err);
    const std::string timeline = join_timeline(state.timeline());
    if (!timeline.empty()) fmt::print(stderr, "PLAYBACK timeline: {}\n", terminal_text(timeline));

    state.served.fetch_add(1);
    Json end = {{field::CLIP, clip},
                {field::VERDICT, verdict_text(verdict)},
                {field::DUR_S, dur_s},
                {field::REACHED_S, reached_s},
                {field::ENDED, done},
                {field::ERR, err},
                {field::TIMELINE, timeline}};
    if (src) end[field::SRC] = *src;
    for (int tried = 0; !append_event(kind::CLIP_END, end) && tried < VERDICT_LOG_TRIES; ++tried)
        clock.sleep_for(VERDICT_LOG_STEP);
    // Logged first, so whoever sees the player idle also finds the verdict.
    state.decided_id = state.current_id();

    // A skip was meant: nothing went wrong that a hint could help with.
    if (verdict != Verdict::ok && verdict != Verdict::skipped && hints_enabled()) {
        fmt::print(stderr,
                   "# hint: clip did NOT fully play (verdict={}). The player auto-reopens the tab if it\n"
                   "#       vanished; if this persists the service may be flapping. Review `plim-tts logs` and\n"
                   "#       re-queue if the user needs to hear it. NEVER install a local TTS fallback.\n",
                   verdict_text(verdict));
    }
    return verdict;
}

std::uint64_t confirm_timeout(const std::filesystem::path& mp3) {
    const auto bytes = try_read_regular_file(mp3, MAX_CLIP_BYTES);
    const auto seconds = bytes ? mp3_duration_s(*bytes) : std::nullopt;
    if (!seconds) return CONFIRM_FALLBACK_S;
    return CONFIRM_BASE_S + static_cast<std::uint64_t>(std::ceil(*seconds)) + CONFIRM_BEYOND_CLIP_S;
}

std::optional<ClipEnd> wait_for_clip_end(const std::string& clip, std::uint64_t since, std::uint64_t limit_s,
                                         Clock& clock, const std::function<void()>& between_looks,
                                         const std::optional<std::string>& src,
                                         const std::optional<std::string>& entry) {
    // Without a home there is no log to read; the wait then runs to its deadline.
    std::optional<ClipEndWatch> watch;
    try {
        watch.emplace(state_dir() / EVENTS_FILE, clip, since, src, entry);
    } catch (const Error&) {
    }
    const Clock::Mono deadline = clock.mono_now() + std::chrono::seconds(limit_s);
    const auto clip_end = [](const Json& record) {
        const auto kind_of = record.find(field::KIND);
        if (kind_of != record.end() && *kind_of == kind::CLIP_CANCELLED)
            return ClipEnd{"cancelled", "0", "0", TakenOut::cancelled, ""};
        if (kind_of != record.end() && *kind_of == kind::CLIP_SUPERSEDED)
            return ClipEnd{"superseded", "0", "0", TakenOut::superseded,
                           json_member<std::string>(record, field::BY).value_or("?")};
        if (kind_of != record.end() && *kind_of == kind::CLIP_EXPIRED)
            return ClipEnd{"expired", "0", "0", TakenOut::expired, ""};
        // A clip given up without ever starting (its audio unreadable) never played.
        if (kind_of != record.end() && *kind_of == kind::CLIP_GAVE_UP) return ClipEnd{"no-playback", "0", "0", TakenOut::no, ""};
        const auto it = record.find(field::VERDICT);
        return ClipEnd{it != record.end() && it->is_string() ? it->get<std::string>() : "?",
                       member_seconds_text(record, field::REACHED_S), member_seconds_text(record, field::DUR_S),
                       TakenOut::no, ""};
    };
    Clock::Mono next_chores = clock.mono_now();
    for (;;) {
        if (const auto record = watch ? watch->look() : std::nullopt) return clip_end(*record);
        if (clock.mono_now() >= deadline) {
            if (watch && watch->pending()) return clip_end(*watch->pending());
            return std::nullopt;
        }
        if (between_looks && clock.mono_now() >= next_chores) {
            between_looks();
            next_chores = clock.mono_now() + CONFIRM_POLL;
        }
        clock.sleep_for(CONFIRM_LOOK);
    }
}

std::optional<ClipEnd> watch_for_clip_end(const std::string& clip, std::uint64_t since, std::uint64_t limit_s,
                                          Clock& clock, const std::optional<std::string>& src,
                                          std::optional<Surface> surface, const std::optional<std::string>& entry) {
    tell_if_log_not_regular();
    const auto line = terminal_progress();
    const auto show = show_clip_position(line.get(), clip);
    Clock::Mono next_revive = clock.mono_now() + REVIVE_GAP;
    // Why the listener may not be reached: told once each, as they are logged.
    // One just before the hand-off counts too: the drainer may have met it a
    // moment before this clip was queued.
    std::vector<std::pair<KindWatch, std::string (*)(const Json&)>> troubles;
    try {
        const std::uint64_t from = since > SURFACE_LOOKBACK_MS ? since - SURFACE_LOOKBACK_MS : 0;
        troubles.emplace_back(KindWatch(state_dir() / EVENTS_FILE, kind::OPEN_SURFACE_FAILED, from),
                              surface_failure_text);
        troubles.emplace_back(KindWatch(state_dir() / EVENTS_FILE, kind::PAGE_REFUSED, from), page_refused_text);
    } catch (const Error&) {
    }
    std::set<std::string> told;
    const auto between_looks = [&] {
        for (auto& [watch, text_of] : troubles)
            for (const auto& record : watch.look()) {
                const std::string text = text_of(record);
                if (told.count(text)) continue;
                // A page the listener opened by hand meanwhile makes it moot.
                const auto age = player_poll_age_ms();
                if (age && *age <= OFFLINE_POLL_AGE_MS) continue;
                told.insert(text);
                if (line) line->clear();
                std::fputs(text.c_str(), stderr);
            }
        if (show) show();
        if (clock.mono_now() < next_revive) return;
        next_revive = clock.mono_now() + REVIVE_GAP;
        // A drainer killed or crashed leaves the queue to the next `play`;
        // the command waiting on it is that next caller.
        try {
            revive_drainer(surface);
        } catch (const Error&) {
            // The next look tries again; the wait itself goes on regardless.
        }
    };
    return wait_for_clip_end(clip, since, limit_s, clock, between_looks, src, entry);
}

std::string taken_out_confirm_text(const std::string& shown, const ClipEnd& end) {
    switch (end.taken_out) {
        case TakenOut::superseded:
            return fmt::format(
                "✗ SUPERSEDED: \"{}\" was replaced in the queue by \"{}\" (same thread and topic) before it "
                "played; it will not play.\n"
                "# hint: the human did NOT hear this one. Wait on the clip that replaced it for proof of that one.\n",
                shown, terminal_text(end.replaced_by));
        case TakenOut::expired:
            return fmt::format(
                "✗ EXPIRED: \"{}\" was not started before its --expires time and was taken out of the queue; it "
                "will not play.\n"
                "# hint: the human did NOT hear this. Queue it again (with a later --expires) if it still matters.\n",
                shown);
        case TakenOut::cancelled:
        case TakenOut::no:
            break;
    }
    return fmt::format(
        "✗ CANCELLED: \"{}\" was taken out of the queue before it played; it will not play.\n"
        "# hint: the human did NOT hear this. Queue it again if they still need to.\n",
        shown);
}

std::string taken_out_wait_text(const std::string& shown, const ClipEnd& end) {
    switch (end.taken_out) {
        case TakenOut::superseded:
            return fmt::format("! \"{}\" was replaced by \"{}\" (same thread and topic) before it played — it will "
                               "not play\n",
                               shown, terminal_text(end.replaced_by));
        case TakenOut::expired:
            return fmt::format("! \"{}\" expired before it started — it will not play\n", shown);
        case TakenOut::cancelled:
        case TakenOut::no:
            break;
    }
    return fmt::format("! \"{}\" was cancelled before it played — it will not play\n", shown);
}

void wait_for_confirmation(const std::string& clip, std::uint64_t since, std::uint64_t limit_s, Clock& clock,
                           const std::optional<std::string>& src, std::optional<Surface> surface,
                           const std::optional<std::string>& entry) {
    const auto end = watch_for_clip_end(clip, since, limit_s, clock, src, surface, entry);
    const std::string shown = terminal_text(clip);
    if (end && end->taken_out != TakenOut::no) {
        std::fputs(taken_out_confirm_text(shown, *end).c_str(), stderr);
        throw Exit{5};
    }
    if (end && end->verdict == verdict_text(Verdict::skipped)) {
        fmt::print(stderr,
                   "✗ SKIPPED: \"{}\" was skipped while it played ({}/{}s); the human did NOT hear it to the end.\n"
                   "# hint: do NOT tell them it played. It was ended on purpose: re-send it only if it still matters.\n",
                   shown, end->reached_s, end->dur_s);
        throw Exit{5};
    }
    if (end && end->verdict == verdict_text(Verdict::ok)) {
        fmt::print(stdout, "✓ CONFIRMED: \"{}\" played fully to the human ({}/{}s)\n", shown, end->reached_s,
                   end->dur_s);
        return;
    }
    if (end) {
        fmt::print(stderr,
                   "✗ NOT CONFIRMED: \"{}\" did NOT fully play (verdict={}, {}/{}s)\n"
                   "# hint: the human likely did NOT hear this. Do NOT tell them it played. Re-send with\n"
                   "#       `--confirm`, or run `plim-tts logs` to see why (stall / dead tab / service flap).\n",
                   shown, terminal_text(end->verdict), end->reached_s, end->dur_s);
        throw Exit{5};
    }
    fmt::print(stderr,
               "✗ UNCONFIRMED: no playback confirmation for \"{}\" within {}s.\n"
               "# hint: it may be queued behind other clips, or BUFFERED waiting for the listener's device\n"
               "#       to reconnect (drive-mode: clips hold up to 10 min and then play in order). Poll\n"
               "#       `plim-tts check {}` later; do NOT assume the human heard it, and do NOT re-send\n"
               "#       yet — a duplicate would play twice once they reconnect.\n",
               shown, limit_s, shown);
    throw Exit{5};
}

}  // namespace plim
