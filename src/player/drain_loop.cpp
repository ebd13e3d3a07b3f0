#include "player/drain_loop.hpp"

#include <signal.h>

#include <cerrno>
#include <climits>
#include <system_error>
#include <utility>

#include "base/error.hpp"
#include "base/files.hpp"
#include "events/event_log.hpp"
#include "player/drain_stop.hpp"
#include "player/hold.hpp"
#include "player/resume_point.hpp"
#include "player/verdict.hpp"
#include "queue/entry_claim.hpp"
#include "queue/growing_clip.hpp"
#include "queue/queue.hpp"
#include "queue/retire.hpp"
#include "queue/staged_copies.hpp"

namespace fs = std::filesystem;

namespace plim {
namespace {

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

// The file exists as far as its metadata can be read (a dangling link does not).
bool audio_exists(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    return !ec && st.type() != fs::file_type::not_found;
}

// A record about the clip: its name, one count, and its place when known.
Json clip_fields(const GatheredClip& clip, const char* count_name, std::uint64_t count) {
    Json fields = {{field::CLIP, clip.name}, {count_name, count}};
    if (clip.src) fields[field::SRC] = *clip.src;
    return fields;
}

// Puts the entry back for another try, with one more attempt counted.
// Replaced whole, so readers never see half an entry.
bool rewrite_for_retry(const fs::path& entry_path, Json entry, std::uint64_t attempts) {
    entry[field::ATTEMPTS] = attempts;
    // An entry we did not write as a link is not written through to its target.
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(entry_path, ec))) return false;
    try {
        write_private_file(entry_path, dump_compact(entry), MissingParents::fail);
    } catch (const Error&) {
        return false;
    }
    return true;
}

// The entry is done with: its staged copy (only if it really is one of ours)
// and the entry itself go.
void finish_entry(const fs::path& entry_path, const GatheredClip& clip, const fs::path& staging) {
    if (clip.snapshot) remove_staged_copy(staging, clip.mp3);
    if (clip.growing) remove_staged_copy(staging, growth_path(clip.mp3));
    remove_quietly(entry_path);
}

// The growth file as the drainer takes it: a clip said to be growing whose
// `say` is gone will never be whole. The pid only ever turns "growing" into
// "failed", so a stranger's pid can do no more than delay that to GROWTH_SILENCE.
Growth read_live_growth(const fs::path& mp3) {
    Growth g = read_growth(mp3);
    if (g.state != GrowthState::growing) return g;
    const bool alive = g.pid > 0 && g.pid <= static_cast<std::uint64_t>(INT_MAX) &&
                       (::kill(static_cast<pid_t>(g.pid), 0) == 0 || errno == EPERM);
    if (!alive) g.state = GrowthState::failed;
    return g;
}

// Follows a growing clip while it plays: the player is handed each new part
// as it arrives, and learns when the clip is whole or never will be.
class GrowthFollower {
public:
    GrowthFollower(PlayerState& state, Clock& clock, std::string mp3, std::uint64_t id, std::uint64_t bytes)
        : state_(state), clock_(clock), mp3_(std::move(mp3)), id_(id), bytes_(bytes), changed_at_(clock.mono_now()) {}

    // One look at the growth file; cheap when nothing changed.
    void step() {
        if (over_) return;
        Growth g = read_live_growth(mp3_);
        if (g.state == GrowthState::growing && g.bytes == bytes_) {
            if (clock_.mono_now() - changed_at_ < GROWTH_SILENCE) return;
            g.state = GrowthState::failed;
        }
        if (g.state == GrowthState::failed) {
            over_ = true;
            state_.growth_failed = true;
            return;
        }
        const auto audio = try_read_regular_file(mp3_, MAX_CLIP_BYTES);
        if (!audio) return;  // looked at again next step; the silence bound still runs
        bytes_ = g.bytes;
        changed_at_ = clock_.mono_now();
        const bool growing = g.state == GrowthState::growing;
        state_.grow_current(id_, std::make_shared<const std::string>(*audio), dump_compact(Json(g.words)), growing);
        if (!growing) over_ = true;
    }

private:
    PlayerState& state_;
    Clock& clock_;
    std::string mp3_;
    std::uint64_t id_;
    std::uint64_t bytes_;
    Clock::Mono changed_at_;
    bool over_ = false;
};

// The lock check failed: a stop signal reads the same to the waits.
DrainEnd lock_lost(const Json& superseded_fields = Json::object()) {
    if (drain_stop_requested()) return DrainEnd::stopped;
    append_event(kind::DRAIN_SUPERSEDED, superseded_fields);
    return DrainEnd::superseded;
}

enum class IdleEnd { entry_arrived, idle_closed, superseded };

// The queue is empty: check it every IDLE_STEP until an entry arrives, the
// lock is lost, or it has stayed empty for IDLE_CLOSE.
IdleEnd idle(PlayerState& state, const Supervision& sup, const fs::path& queue_dir) {
    state.queued = 0;
    const Clock::Mono idle_start = sup.clock.mono_now();
    for (;;) {
        if (sup.clock.mono_now() - idle_start >= IDLE_CLOSE) return IdleEnd::idle_closed;
        sup.clock.sleep_for(IDLE_STEP);
        if (!sup.lock_is_ours()) return IdleEnd::superseded;
        if (sup.tend) sup.tend();  // the page shows a hold set or ended meanwhile
        if (count_queue(queue_dir).value_or(0) > 0) return IdleEnd::entry_arrived;
    }
}

// Whether the entry at the front of the queue may start now: any clip, or
// while the listener holds the player only an urgent one.
bool startable(const QueueItem& front, bool held) {
    return !held || (front.entry && front.entry->priority == Priority::urgent);
}

// The waits' tending of the queue: clips past their expiry are taken out and
// the page is told of the listener's hold, at most once per TEND_STEP unless
// asked now.
class QueueTending {
public:
    QueueTending(PlayerState& state, Clock& clock, const fs::path& queue_dir, const fs::path& staging)
        : state_(state), clock_(clock), queue_dir_(queue_dir), state_dir_(queue_dir.parent_path()), staging_(staging) {}

    void operator()(bool now) {
        const Clock::Mono at = clock_.mono_now();
        if (!now && last_ && at - *last_ < TEND_STEP) return;
        last_ = at;
        const std::uint64_t wall = clock_.wall_ms();
        expire_waiting(queue_dir_, staging_, wall);
        const auto hold = active_hold(state_dir_, wall);
        state_.hold_until_ms = hold ? hold->until_ms : 0;
    }
    bool held() const { return state_.hold_until_ms.load() != 0; }

private:
    PlayerState& state_;
    Clock& clock_;
    fs::path queue_dir_;
    fs::path state_dir_;
    fs::path staging_;
    std::optional<Clock::Mono> last_;
};

}  // namespace

std::optional<GatheredClip> gather_clip(std::string_view entry_text) {
    auto read = read_queue_entry(entry_text);
    if (!read) return std::nullopt;
    GatheredClip clip;
    clip.mp3 = read->mp3;
    clip.snapshot = read->snapshot;
    clip.name = read->name;
    // The sidecar is read only when the entry lacks something it could give.
    std::optional<ClipLabels> sidecar;
    if (!read->label || !read->meta || !read->words) sidecar = clip_labels(clip.mp3);
    clip.label = read->label ? *read->label : sidecar->label;
    clip.meta = read->meta ? *read->meta : sidecar->meta;
    clip.words = read->words ? dump_compact(*read->words) : dump_compact(Json(sidecar->words));
    clip.attempts = read->attempts;
    clip.src = read->src;
    clip.editor = read->editor;
    clip.growing = read->growing;
    clip.entry = std::move(read->entry);
    return clip;
}

DrainEnd drain_queue(PlayerState& state, const Supervision& outer, const DrainSettings& settings) {
    const fs::path staging = clips_dir();
    QueueTending tend(state, outer.clock, settings.queue_dir, staging);
    Supervision sup = outer;
    sup.tend = [&] { tend(false); };
    std::uint64_t next_id = 1;
    for (;;) {
        if (!sup.lock_is_ours()) return lock_lost();
        tend(true);
        const auto entries = read_queue(settings.queue_dir);
        if (entries.empty()) {
            state.queued = 0;
            const IdleEnd end = idle(state, sup, settings.queue_dir);
            if (end == IdleEnd::idle_closed) return DrainEnd::idle;
            if (end == IdleEnd::superseded) return lock_lost();
            continue;
        }
        if (!startable(entries.front(), tend.held())) {
            // On hold: every clip keeps its place until the hold ends or an
            // urgent one comes; none of them is about to play.
            state.queued = entries.size();
            sup.clock.sleep_for(HOLD_STEP);
            continue;
        }
        state.queued = entries.size() - 1;

        const fs::path entry_path = entries.front().path;
        const auto& text = entries.front().text;
        auto clip = text ? gather_clip(*text) : std::nullopt;
        if (!clip) {
            remove_quietly(entry_path);
            continue;
        }
        if (!audio_exists(clip->mp3)) {
            finish_entry(entry_path, *clip, staging);
            continue;
        }
        std::shared_ptr<const std::string> audio;
        try {
            audio = std::make_shared<const std::string>(read_regular_file(clip->mp3, MAX_CLIP_BYTES));
        } catch (const Error&) {
            // A FIFO would block the drainer, a device or a huge file exhaust
            // its memory, and the next drainer would meet the same entry:
            // given up at once, never retried.
            append_event(kind::CLIP_GAVE_UP, clip_fields(*clip, field::ATTEMPTS, clip->attempts));
            finish_entry(entry_path, *clip, staging);
            continue;
        }

        // The page is offered where the clip at the front was queued from —
        // which may change while we wait, when a clip is cancelled.
        if (clip->editor && settings.offer_at_editor) settings.offer_at_editor(*clip->editor);
        const auto offer_for_front = [&] {
            if (!settings.offer_at_editor) return;
            const auto now = list_queue(settings.queue_dir);
            if (now.empty() || now.front() == entry_path) return;
            const auto front_text = try_read_regular_file(now.front(), QUEUE_ENTRY_MAX_BYTES);
            const auto front = front_text ? read_queue_entry(*front_text) : std::nullopt;
            if (front && front->editor) settings.offer_at_editor(*front->editor);
        };
        if (!wait_for_audience(state, sup, settings.queue_dir, offer_for_front)) {
            // The entry stays queued for the drainer that took over (or the next one).
            return lock_lost({{field::DURING, "audience_wait"}});
        }

        // While we waited for a listener the queue went on: an urgent clip may
        // have come, a hold begun, this clip expired or been replaced. Only
        // the clip that is next now starts.
        tend(true);
        if (const auto now = read_queue(settings.queue_dir);
            now.empty() || now.front().path != entry_path || !startable(now.front(), tend.held()))
            continue;

        // From here the clip is ours to play; `cancel` may have taken it while
        // we waited for a listener.
        const EntryClaim claim(entry_path, true);
        if (claim.outcome() != EntryClaim::Outcome::claimed) continue;

        // A drainer before us may have been playing this very entry when it
        // died or gave way: the listener picks it up where they were.
        const std::string entry_name = entry_path.filename().string();
        const auto resume = settings.resume_file.empty() ? std::nullopt
                                                         : read_resume_point(settings.resume_file, entry_name);
        // A clip still being synthesized is played as far as it has come.
        std::optional<Growth> growth;
        if (clip->growing) {
            growth = read_live_growth(clip->mp3);
            if (growth->state == GrowthState::failed) {
                // Its synthesis failed before a note of it played: nothing to hear.
                append_event(kind::CLIP_GAVE_UP, clip_fields(*clip, field::ATTEMPTS, clip->attempts));
                finish_entry(entry_path, *clip, staging);
                continue;
            }
            if (auto now = try_read_regular_file(clip->mp3, MAX_CLIP_BYTES))
                audio = std::make_shared<const std::string>(std::move(*now));
            clip->words = dump_compact(Json(growth->words));
            if (!growth->meta.empty()) clip->meta = growth->meta;
        }
        const bool growing = growth && growth->state == GrowthState::growing;
        const std::uint64_t id = next_id++;
        load_clip(state,
                  CurrentClip{clip->name, clip->meta, clip->label, clip->words, std::move(audio), id, growing},
                  resume ? resume->at_ms : 0, resume && resume->paused);
        std::optional<GrowthFollower> follower;
        if (growing) follower.emplace(state, sup.clock, clip->mp3, id, growth->bytes);
        Json start = {{field::CLIP, clip->name},
                      {field::PORT, settings.port},
                      {field::SURFACE, settings.surface_word},
                      {field::ID, id}};
        if (clip->src) start[field::SRC] = *clip->src;
        if (resume && resume->at_ms > 0) start[field::RESUME_MS] = resume->at_ms;
        append_event(kind::CLIP_START, start);
        ResumePoint saved{entry_name, resume ? resume->at_ms : 0, resume && resume->paused};
        Clock::Mono saved_at = sup.clock.mono_now();
        play_and_wait(state, id, sup, [&] {
            if (follower) follower->step();
            const ResumePoint now{entry_name, state.last_ms.load(), state.paused.load()};
            if (settings.resume_file.empty() || (now.at_ms == saved.at_ms && now.paused == saved.paused) ||
                sup.clock.mono_now() - saved_at < RESUME_SAVE_STEP)
                return;
            save_resume_point(settings.resume_file, now);
            saved = now;
            saved_at = sup.clock.mono_now();
        });

        // Lost the lock mid-clip: the queue belongs to the new holder, which
        // plays this clip from its entry. Judging or removing it here would
        // race that drainer — unless the page already reported the end.
        if (!state.done.load() && !sup.lock_is_ours()) continue;

        const Verdict verdict = decide_verdict(state, clip->name, clip->src, sup.clock);
        if (!settings.resume_file.empty()) clear_resume_point(settings.resume_file);
        // After a "no-playback" end the log always says what comes next, a
        // retry or the giving up: the clip's waiters go by it.
        if (verdict == Verdict::no_playback) {
            const std::uint64_t attempt = clip->attempts + 1;
            // A clip whose synthesis failed for good is not played again.
            if (clip->attempts < MAX_RETRIES && !state.growth_failed.load() &&
                rewrite_for_retry(entry_path, Json(clip->entry), attempt)) {
                append_event(kind::CLIP_RETRY, clip_fields(*clip, field::ATTEMPT, attempt));
                continue;  // still first of its priority: played again at once, under a new id
            }
            append_event(kind::CLIP_GAVE_UP, clip_fields(*clip, field::ATTEMPTS, clip->attempts));
        }
        finish_entry(entry_path, *clip, staging);
    }
}

}  // namespace plim
