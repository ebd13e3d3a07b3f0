#include "commands/say_handoff.hpp"

#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/hints.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "history/history.hpp"
#include "player/enqueue.hpp"
#include "player/play_wait.hpp"
#include "player/player_info.hpp"
#include "player/verdict.hpp"
#include "queue/queue.hpp"

namespace plim {
namespace {


}  // namespace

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

void hand_off_to_player(const SayCmd& cmd, const std::filesystem::path& out) {
    const std::uint64_t since = now_wall_ms();
    // The file just written, even when it is literally called "last" (which
    // would otherwise name the newest history clip).
    const std::string target = out.string() == "last" ? "./last" : out.string();
    const std::string entry = enqueue_clip(resolve_play_target(target), cmd.surface, cmd.placement);
    const std::string clip = clip_name(out);
    // Another thread's clip of the same name does not answer for this one.
    const std::string src = clip_source(out);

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
