/*
 * Keeps the state shared between the drainer and its player server. The reached position and the
 * served audio id are only ever raised, with compare-and-swap loops. Each guarded field takes just
 * its own lock. Any change a waiting page must hear of (an injected command, grown audio, a loaded
 * clip) ends with tell_news. tell_news raises a counter under news_mu_ and wakes every page
 * blocked in wait_for_news. load_clip ties these together when a clip starts.
 */
#include "player/player_state.hpp"

#include <utility>

namespace plim {

void PlayerState::raise_reached(std::uint64_t ms) {
    std::uint64_t seen = reached_ms.load();
    // On failure compare_exchange_weak reloads `seen`, so the loop retries only while `ms` still
    // exceeds the latest value. A larger concurrent write ends it. With seen 5000, ms 4000 writes
    // nothing.
    while (ms > seen && !reached_ms.compare_exchange_weak(seen, ms)) {
    }
}

std::optional<std::uint64_t> PlayerState::poll_age_ms(std::uint64_t now_ms) const {
    const std::uint64_t last = last_poll_ms.load();
    // A stored 0 stands for never polled.
    if (last == 0) return std::nullopt;
    // A clock that stepped back gives 0 rather than wrapping: last 5000, now 4000 yields 0.
    return now_ms > last ? now_ms - last : 0;
}

void PlayerState::mark_audio_served(std::uint64_t id) {
    std::uint64_t seen = audio_served_id.load();
    while (id > seen && !audio_served_id.compare_exchange_weak(seen, id)) {
    }
}

bool PlayerState::audio_served() const {
    const std::uint64_t id = current_id();
    // Id 0 means nothing is loaded, so it never counts as served.
    return id != 0 && audio_served_id.load() == id;
}

void PlayerState::add_timeline(std::string entry) {
    // Truncated before locking, so the lock covers only the deque work.
    if (entry.size() > TIMELINE_ENTRY_MAX) entry.resize(TIMELINE_ENTRY_MAX);
    std::lock_guard lock(timeline_mu_);
    while (timeline_.size() >= TIMELINE_MAX) timeline_.pop_front();
    timeline_.push_back(std::move(entry));
}

std::vector<std::string> PlayerState::timeline() const {
    std::lock_guard lock(timeline_mu_);
    return {timeline_.begin(), timeline_.end()};
}

void PlayerState::clear_timeline() {
    std::lock_guard lock(timeline_mu_);
    timeline_.clear();
}

void PlayerState::inject(std::string command) {
    {
        std::lock_guard lock(command_mu_);
        command_ = std::move(command);
        // The seq rises under the same lock as the text, so command_and_seq always returns a
        // matching pair. News is told after this lock is released, so no two locks are ever held
        // together.
        seq.fetch_add(1);
    }
    tell_news();
}

void PlayerState::tell_news() {
    {
        std::lock_guard lock(news_mu_);
        ++news_;
    }
    // Notifies after unlocking, so woken waiters do not block again on news_mu_.
    news_cv_.notify_all();
}

std::uint64_t PlayerState::news() const {
    std::lock_guard lock(news_mu_);
    return news_;
}

void PlayerState::wait_for_news(std::uint64_t seen, std::chrono::milliseconds most) const {
    std::unique_lock lock(news_mu_);
    // The predicate compares against the caller's earlier snapshot. News that arrived between
    // news() and this call returns at once, and spurious wakeups re-check.
    news_cv_.wait_for(lock, most, [&] { return news_ != seen; });
}

std::string PlayerState::command() const {
    std::lock_guard lock(command_mu_);
    return command_;
}

PlayerState::Command PlayerState::command_and_seq() const {
    std::lock_guard lock(command_mu_);
    return {command_, seq.load()};
}

bool PlayerState::claim_playing_page(std::string_view page, std::uint64_t now_ms, std::uint64_t quiet_ms) {
    std::lock_guard lock(page_mu_);
    // Quiet means at least quiet_ms since the playing page's last poll; a clock earlier than that
    // poll counts as not quiet. With last poll 10000, now 16000 and quiet_ms 5000, the page is
    // quiet.
    const bool quiet = now_ms < playing_page_poll_ms_ ? false : now_ms - playing_page_poll_ms_ >= quiet_ms;
    // A different page is refused only while the playing one is recent and has not said it is
    // leaving.
    if (playing_page_ && *playing_page_ != page && !quiet && !playing_page_leaving_) return false;
    // A new page, one back from a silence, or one that had said it was
    // leaving starts a new run.
    if (!playing_page_ || *playing_page_ != page || quiet || playing_page_leaving_) playing_page_since_ms_ = now_ms;
    playing_page_leaving_ = false;
    playing_page_ = std::string(page);
    playing_page_poll_ms_ = now_ms;
    return true;
}

void PlayerState::note_page_leaving(std::string_view page) {
    std::lock_guard lock(page_mu_);
    if (playing_page_ && *playing_page_ == page) playing_page_leaving_ = true;
}

bool PlayerState::playing_page_left() const {
    std::lock_guard lock(page_mu_);
    return playing_page_leaving_;
}

bool PlayerState::playing_page_is_steady(std::uint64_t now_ms, std::uint64_t fresh_ms, std::uint64_t run_ms) const {
    std::lock_guard lock(page_mu_);
    if (!playing_page_ || playing_page_leaving_ || now_ms < playing_page_poll_ms_) return false;
    // Example: since 1000, last poll 3000, now 3400, fresh_ms 1000, run_ms 1800. 400 < 1000 and
    // 2000 >= 1800, so the page is steady.
    return now_ms - playing_page_poll_ms_ < fresh_ms && playing_page_poll_ms_ - playing_page_since_ms_ >= run_ms;
}

bool PlayerState::is_playing_page(std::string_view page) const {
    std::lock_guard lock(page_mu_);
    // Before any page has polled, every caller counts as the playing page.
    return !playing_page_ || *playing_page_ == page;
}

CurrentClip PlayerState::current() const {
    std::lock_guard lock(current_mu_);
    return current_;
}

std::uint64_t PlayerState::current_id() const {
    std::lock_guard lock(current_mu_);
    return current_.id;
}

bool PlayerState::idle() const {
    const std::uint64_t id = current_id();
    return id == 0 || decided_id.load() == id;
}

bool PlayerState::request_skip(std::uint64_t id) {
    // Refuses id 0, an id that is no longer current, and a clip whose verdict is already decided.
    if (id == 0 || id != current_id() || decided_id.load() == id) return false;
    skip_id = id;
    return true;
}

void PlayerState::set_current(CurrentClip clip) {
    // Keeps CurrentClip's rule that audio is never null.
    if (!clip.audio) clip.audio = std::make_shared<const std::string>();
    std::lock_guard lock(current_mu_);
    current_ = std::move(clip);
}

void PlayerState::grow_current(std::uint64_t id, std::shared_ptr<const std::string> audio, std::string words,
                               bool growing) {
    if (!audio) audio = std::make_shared<const std::string>();
    {
        std::lock_guard lock(current_mu_);
        // Growth for a clip that has been replaced is dropped, so it cannot overwrite the newer
        // clip's audio.
        if (current_.id != id) return;
        current_.audio = std::move(audio);
        current_.words = std::move(words);
        current_.growing = growing;
    }
    // A page holding its poll hears at once that there is more.
    tell_news();
}

bool PlayerState::current_growing() const {
    std::lock_guard lock(current_mu_);
    return current_.growing;
}

std::string join_timeline(const std::vector<std::string>& entries) {
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Separators go only between entries; an empty list gives an empty string.
        if (i) out += " | ";
        out += entries[i];
    }
    return out;
}

void load_clip(PlayerState& state, CurrentClip clip, std::uint64_t resume_ms, bool resume_paused) {
    const auto reset = [&] {
        state.dur_ms = 0;
        state.reached_ms = 0;
        state.last_ms = resume_ms;
        state.err = 0;
        state.done = false;
        state.paused = resume_paused;
        state.growth_failed = false;
    };
    // Reset before the switch too, so a poll right after it reads the new
    // clip's resume point rather than where the previous clip was. The reset
    // after it is the one that counts: from the switch on, beacons still
    // arriving for the previous clip fail the id test and cannot refill it.
    reset();
    state.set_current(std::move(clip));
    reset();
    // The timeline holds beacons for the current clip only, so it empties on each load.
    state.clear_timeline();
    // Only now: a page told of the clip before its telemetry was reset would
    // meet the previous clip's position and pause.
    state.tell_news();
}

}  // namespace plim
