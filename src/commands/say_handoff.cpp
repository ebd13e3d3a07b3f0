#include "commands/say_handoff.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "config/config.hpp"
#include "events/event_log.hpp"
#include "base/hints.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "history/history.hpp"
#include "player/enqueue.hpp"
#include "player/play_wait.hpp"
#include "player/player_info.hpp"
#include "player/verdict.hpp"
#include "queue/growing_clip.hpp"
#include "queue/queue.hpp"
#include "surfaces/env_snapshot.hpp"

namespace plim {

GrowingHandOff::GrowingHandOff(const SayCmd& cmd, std::string voice, std::vector<std::string> chunk_texts)
    : cmd_(cmd), voice_(std::move(voice)), chunk_texts_(std::move(chunk_texts)),
      meta_(clip_meta_line(voice_, cmd.rate, "")) {}

GrowingHandOff::~GrowingHandOff() {
    if (!queued_ || over_) return;
    try {
        write_growth_state(static_cast<int>(GrowthState::failed));
    } catch (...) {
        // The player's growth bound ends the clip all the same.
    }
}

void GrowingHandOff::write_growth_state(int state) {
    Growth g;
    g.state = static_cast<GrowthState>(state);
    g.bytes = audio_.size();
    g.words = words_;
    g.meta = meta_;
    g.pid = static_cast<std::uint64_t>(::getpid());
    write_growth(staged_, g);
}

void GrowingHandOff::add(std::size_t index, std::string_view bytes) {
    if (broken_ || over_) return;
    audio_.append(bytes);
    if (index < chunk_texts_.size())
        for (auto& w : split_words(chunk_texts_[index])) words_.push_back(std::move(w));
    try {
        if (!queued_) {
            // The whole `play` hand-off, but for audio that is still coming.
            const Surface surface = resolve_surface(cmd_.surface, load_config());
            capture_env_snapshot();
            const std::filesystem::path queue = queue_dir();
            ensure_private_dir(queue);
            ensure_private_dir(clips_dir());
            since_ = now_wall_ms();
            const std::string stamp = enqueue_stamp(since_, static_cast<std::uint64_t>(::getpid()));
            stamp_ = stamp;
            staged_ = clips_dir() / (stamp + ".mp3");
            write_private_file(staged_, audio_, MissingParents::fail);
            write_growth_state(static_cast<int>(GrowthState::growing));

            QueueEntry entry;
            entry.label = cmd_.thread.value_or("");
            entry.meta = meta_;
            entry.mp3 = staged_.string();
            entry.name = clip_name(cmd_.out);
            entry.snapshot = true;
            entry.words = words_;
            if (std::string source = clip_source(cmd_.out); is_valid_utf8(source)) src_ = std::move(source);
            entry.src = src_;
            entry.growing = true;
            depth_ = place_entry(queue, entry, stamp, since_, cmd_.placement, clip_source(cmd_.out));
            queued_ = true;
            ensure_drainer(surface);
            return;
        }
        // Audio first: a growth file never says more than the audio holds.
        write_private_file(staged_, audio_, MissingParents::fail);
        write_growth_state(static_cast<int>(GrowthState::growing));
    } catch (const Error&) {
        // Not queued yet: the ordinary hand-off queues the whole clip at the
        // end. Queued: the next chunk, or the end, writes it again.
        if (!queued_) broken_ = true;
    }
}

void GrowingHandOff::complete(const std::string& meta) {
    if (!queued_ || over_) return;
    meta_ = meta;
    try {
        write_private_file(staged_, audio_, MissingParents::fail);
        write_growth_state(static_cast<int>(GrowthState::complete));
        over_ = true;
    } catch (const Error&) {
        // Left to the destructor: a clip that cannot be made whole is failed.
    }
}

void warn_if_audience_offline() {
    const auto age = player_poll_age_ms();
    if (!age || *age <= OFFLINE_POLL_AGE_MS) return;
    fmt::print(stderr,
               "⚠ AUDIENCE OFFLINE: no player page has polled for {}s — the listener's device is likely\n"
               "  locked/disconnected. Your clip is BUFFERED (up to 10 min, 3 retries) and will play on\n"
               "  reconnect — it has NOT played yet. Use `--confirm` to block until heard, poll\n"
               "  `plim-tts check <clip>`, or run `plim-tts reopen` to re-offer the player tab.\n",
               *age / 1000);
}

void hand_off_to_player(const SayCmd& cmd, const std::filesystem::path& out, const GrowingHandOff* growing) {
    std::uint64_t since = now_wall_ms();
    const std::string clip = clip_name(out);
    // Another thread's clip of the same name does not answer for this one.
    std::string src = clip_source(out);
    std::string entry;
    if (growing && growing->queued()) {
        // Queued with its first chunk; only the caller's lines are left to say.
        since = growing->since();
        if (!growing->src().empty()) src = growing->src();
        entry = growing->stamp();
        if (hints_enabled()) print_accepted(clip, growing->depth());
    } else {
        // The file just written, even when it is literally called "last" (which
        // would otherwise name the newest history clip).
        const std::string target = out.string() == "last" ? "./last" : out.string();
        entry = enqueue_clip(resolve_play_target(target), cmd.surface, cmd.placement);
    }

    if (cmd.confirm) {
        wait_for_confirmation(clip, since, confirm_timeout(out), real_clock(), src, cmd.surface, entry);
        return;
    }
    if (hints_enabled()) {
        fmt::print(stderr,
                   "# hint: --play only QUEUED this clip — it does NOT confirm the human heard it. Add\n"
                   "#       `--confirm` to BLOCK until playback is verified (do this for hands-free/driving),\n"
                   "#       or run `plim-tts logs`. Never tell the human it played unless it's confirmed.\n");
        warn_if_audience_offline();
    }
    // The same limit as --confirm and `play --wait`: a long clip is waited for to its end.
    if (cmd.wait) wait_for_playback(clip, since, confirm_timeout(out), real_clock(), src, cmd.surface, entry);
}

}  // namespace plim
