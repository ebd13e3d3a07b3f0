// `play`: queue a file or a history clip for the shared player; with --wait,
// block until it has played; with --confirm, also turn how it went into the
// exit status, as `say --play --confirm` does.
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "commands/commands.hpp"
#include "history/history.hpp"
#include "player/enqueue.hpp"
#include "player/play_wait.hpp"
#include "player/verdict.hpp"
#include "queue/queue.hpp"

namespace plim {
namespace {

// A target that fits several history clips is the caller's to narrow down, as
// a command-line error that lists them.
std::filesystem::path play_target(const std::string& typed) {
    try {
        return resolve_play_target(typed);
    } catch (const AmbiguousTarget& e) {
        std::string out = format_error(e);
        for (const auto& id : e.ids()) out += fmt::format("  {}\n", terminal_text(id));
        std::fputs(out.c_str(), stderr);
        throw Exit{2};
    }
}

// The player can only play audio: anything else would be queued, fail in the
// page, and keep a waiting caller waiting for nothing.
void require_audio(const std::filesystem::path& target) {
    const std::string shown = utf8_lossy(target.string());
    std::string head;
    try {
        head = read_regular_file_head(target, MPEG_AUDIO_HEAD_BYTES);
    } catch (const Error& e) {
        throw Error::wrap(fmt::format("read {}", shown), e);
    }
    require_mpeg_audio(head, shown, "play");
}

}  // namespace

void run_play(const PlayCmd& cmd) {
    const std::uint64_t since = now_wall_ms();
    const std::filesystem::path target = play_target(cmd.target);
    require_audio(target);
    const std::string entry = enqueue_clip(target, cmd.surface, cmd.placement);
    if (cmd.confirm)
        wait_for_confirmation(clip_name(target), since, confirm_timeout(target), real_clock(), clip_source(target),
                              cmd.surface, entry);
    else if (cmd.wait)
        wait_for_playback(clip_name(target), since, confirm_timeout(target), real_clock(), clip_source(target),
                          cmd.surface, entry);
}

}  // namespace plim
