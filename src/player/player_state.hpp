#pragma once
// What the drainer and its player server share about the clip being played:
// the page's telemetry as atomic numbers, and four guarded fields (timeline,
// command, current clip, playing page) each behind its own lock. No code path holds two of
// those locks at once, and no lock is held while building a reply or sleeping.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plim {

// The page's event beacons kept for the current clip, newest last.
inline constexpr std::size_t TIMELINE_MAX = 60;
// Bytes kept of one beacon: the page's own stay far below, and the clip_end
// record carries every entry.
inline constexpr std::size_t TIMELINE_ENTRY_MAX = 1024;

// The clip the page should be playing. Replaced whole by `load_clip`, copied
// whole by readers; the audio is shared, never copied.
struct CurrentClip {
    std::string name;          // shown as the page title; the clip's name everywhere
    std::string meta;          // voice · rate · hash summary line
    std::string label;         // the originating thread's label
    std::string words = "[]";  // JSON text of the transcript word array
    std::shared_ptr<const std::string> audio = std::make_shared<const std::string>();  // never null
    std::uint64_t id = 0;      // 0 = nothing loaded yet
    // The audio is still being synthesized: more comes (`grow_current`), and
    // the page must not take what it has for the whole clip.
    bool growing = false;
};

class PlayerState {
public:
    PlayerState() = default;
    PlayerState(const PlayerState&) = delete;
    PlayerState& operator=(const PlayerState&) = delete;

    // Telemetry and counters: single atomic words, sequentially consistent.
    std::atomic<std::uint64_t> dur_ms{0};        // clip duration as the page reports it
    std::atomic<std::uint64_t> reached_ms{0};    // furthest position reported; only raised
    std::atomic<std::uint64_t> last_ms{0};       // most recent position reported
    std::atomic<std::uint64_t> err{0};           // media error code, 0 = none
    std::atomic<std::uint64_t> seq{0};           // command sequence number, never reset; changed with `command`
    std::atomic<std::uint64_t> queued{0};        // clips waiting (the page's queue chip)
    std::atomic<std::uint64_t> served{0};        // clips finished by this drainer
    std::atomic<std::uint64_t> last_poll_ms{0};  // wall clock of the last /poll, 0 = never
    std::atomic<bool> done{false};               // the page reported the clip's end
    std::atomic<bool> paused{false};             // the page's last poll said playback is paused
    // The highest clip id whose audio /audio has handed out (ids only rise):
    // the page cannot have played a clip it never fetched.
    std::atomic<std::uint64_t> audio_served_id{0};
    // The last clip whose verdict is decided (ids only rise): once it is the
    // current id nothing is playing until the next clip loads, and a page that
    // meets it afresh (a new tab, a reload) is told it is over, not handed it
    // to play again.
    std::atomic<std::uint64_t> decided_id{0};
    // The clip a skip was asked for (the listener's button or `control skip`):
    // its wait ends at once and its verdict is "skipped".
    std::atomic<std::uint64_t> skip_id{0};
    // Wall ms at which the listener's hold ends, as the drainer last read it;
    // 0 = not on hold. Only for the page: the drainer decides from the file.
    std::atomic<std::uint64_t> hold_until_ms{0};

    // Asks to skip clip `id`: only the current clip, and only before its
    // verdict is decided. True when the skip was taken.
    bool request_skip(std::uint64_t id);
    // The current clip was growing and will never be whole (its synthesis
    // failed for good): it cannot have fully played.
    std::atomic<bool> growth_failed{false};

    // reached_ms = max(reached_ms, ms), so a late smaller position never lowers it.
    void raise_reached(std::uint64_t ms);

    // Wall-clock ms since the last poll (0 when the clock went backwards);
    // nothing when the page never polled.
    std::optional<std::uint64_t> poll_age_ms(std::uint64_t now_ms) const;

    // /audio served bytes of clip `id`.
    void mark_audio_served(std::uint64_t id);
    // The current clip's audio was served at least once.
    bool audio_served() const;

    // timeline: appends, dropping the oldest first once TIMELINE_MAX are held;
    // an entry keeps its first TIMELINE_ENTRY_MAX bytes.
    void add_timeline(std::string entry);
    std::vector<std::string> timeline() const;
    void clear_timeline();

    // command: stores the text and increments seq under one lock, so a
    // reader of both never pairs one command with another's seq.
    void inject(std::string command);
    std::string command() const;
    struct Command {
        std::string text;
        std::uint64_t seq = 0;
    };
    Command command_and_seq() const;

    // Which open page plays. Every page sends its own instance id; the first
    // to poll while no other page is live becomes the playing page, and keeps
    // that role across clips for as long as it polls. Another page takes over
    // once the playing one has been quiet for `quiet_ms` (closed, asleep,
    // offline) or has said it is leaving. True when `page` is the playing page after this poll.
    bool claim_playing_page(std::string_view page, std::uint64_t now_ms, std::uint64_t quiet_ms);
    // `page` is the playing page, or none has polled yet.
    bool is_playing_page(std::string_view page) const;
    // The playing page `page` said it is going away (pagehide): it is not
    // counted on again until it polls anew, and any other page may take over.
    void note_page_leaving(std::string_view page);
    // The playing page said it is going away and has not polled since.
    bool playing_page_left() const;
    // The playing page is there beyond doubt: its last poll is younger than
    // `fresh_ms`, it has polled without a gap of `quiet_ms` (as passed to
    // claim_playing_page) for at least `run_ms`, and it has not said it is
    // going away since.
    bool playing_page_is_steady(std::uint64_t now_ms, std::uint64_t fresh_ms, std::uint64_t run_ms) const;

    // News for a page: a clip loaded or a command injected. A page with
    // nothing to play waits in its poll for the next, up to `most`, so it
    // hears of a clip the moment the drainer loads it.
    std::uint64_t news() const;
    void wait_for_news(std::uint64_t seen, std::chrono::milliseconds most) const;
    // Wakes the pages waiting for news (`load_clip` once the clip is whole).
    void tell_news();

    CurrentClip current() const;
    std::uint64_t current_id() const;
    // Nothing is loaded, or the current clip's verdict is decided.
    bool idle() const;
    void set_current(CurrentClip clip);
    // The current clip, if it is still `id`, grown to `audio` with `words`;
    // `growing` false once it is whole (or never will be).
    void grow_current(std::uint64_t id, std::shared_ptr<const std::string> audio, std::string words, bool growing);
    // The current clip is still growing.
    bool current_growing() const;

private:
    mutable std::mutex timeline_mu_;
    std::deque<std::string> timeline_;
    mutable std::mutex command_mu_;
    std::string command_;
    mutable std::mutex page_mu_;
    std::optional<std::string> playing_page_;
    std::uint64_t playing_page_poll_ms_ = 0;
    std::uint64_t playing_page_since_ms_ = 0;  // the start of its unbroken run of polls
    bool playing_page_leaving_ = false;
    mutable std::mutex current_mu_;
    CurrentClip current_;
    mutable std::mutex news_mu_;
    mutable std::condition_variable news_cv_;
    std::uint64_t news_ = 0;
};

// The entries joined with " | ", as /state and the clip_end record show them.
std::string join_timeline(const std::vector<std::string>& entries);

// Makes `clip` the current clip and resets the per-clip telemetry (dur_ms,
// reached_ms, last_ms, err, done, paused, growth_failed, timeline). last_poll_ms, seq,
// command, queued, served and decided_id carry over. A clip taken up where an
// earlier drainer left it starts with last_ms and paused from there, so the
// page resumes it at that point.
void load_clip(PlayerState& state, CurrentClip clip, std::uint64_t resume_ms = 0, bool resume_paused = false);

}  // namespace plim
