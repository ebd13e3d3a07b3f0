// `play`: queue a file or a history clip for the shared player; with --wait,
// block until it has played; with --confirm, also turn how it went into the
// exit status, as `say --play --confirm` does.
#include <filesystem>

#include "base/clock.hpp"
#include "commands/commands.hpp"
#include "history/history.hpp"
#include "player/enqueue.hpp"
#include "player/play_wait.hpp"
#include "player/verdict.hpp"
#include "queue/queue.hpp"

namespace plim {

void run_play(const PlayCmd& cmd) {
    const std::uint64_t since = now_wall_ms();
    const std::filesystem::path target = resolve_play_target(cmd.target);
    enqueue_clip(target, cmd.surface);
    if (cmd.confirm)
        wait_for_confirmation(clip_name(target), since, confirm_timeout(target), real_clock(), clip_source(target),
                              cmd.surface);
    else if (cmd.wait)
        wait_for_playback(clip_name(target), since, confirm_timeout(target), real_clock(), clip_source(target),
                          cmd.surface);
}

}  // namespace plim
