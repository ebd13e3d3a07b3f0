// `cancel`: take back a clip that is still waiting in the shared player.
#include <cstdio>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/utf8.hpp"
#include "commands/commands.hpp"
#include "events/event_log.hpp"
#include "queue/entry_claim.hpp"
#include "queue/queue.hpp"

namespace plim {

void run_cancel(const CancelCmd& cmd) {
    const std::string shown = terminal_text(cmd.clip);
    const CancelOutcome got = cancel_waiting_entries(queue_dir(), clips_dir(), cmd.clip);
    if (got.removed > 0) {
        append_event(kind::CLIP_CANCELLED, {{field::CLIP, cmd.clip}, {field::ENTRIES, got.removed}});
        fmt::print(stdout, "✓ CANCELLED — \"{}\": {} waiting entr{} removed from the shared player; it will not play.\n",
                   shown, got.removed, got.removed == 1 ? "y" : "ies");
    }
    if (got.playing) {
        fmt::print(stdout,
                   "▶ ALREADY PLAYING — \"{}\" is playing now and was not interrupted.\n"
                   "# hint: `plim-tts control pause` pauses the shared player.\n",
                   shown);
        if (got.removed == 0) throw Exit{1};
        return;
    }
    if (got.removed == 0) {
        fmt::print(stdout,
                   "? NOT QUEUED — \"{}\" is not waiting in the shared player.\n"
                   "# hint: `plim-tts check {}` tells whether it played; `plim-tts status` lists the queue.\n",
                   shown, shown);
        throw Exit{5};
    }
}

}  // namespace plim
