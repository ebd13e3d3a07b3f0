// `release`: ends the listener's hold at once; the shared player plays the
// waiting clips again, in their order.
#include <fmt/format.h>

#include "base/clock.hpp"
#include "commands/commands.hpp"
#include "events/event_log.hpp"
#include "player/enqueue.hpp"
#include "player/hold.hpp"
#include "queue/queue.hpp"

namespace plim {

void run_release(const ReleaseCmd&) {
    if (!clear_hold(state_dir(), now_wall_ms())) {
        fmt::print("✓ not on hold — nothing to release.\n");
        return;
    }
    append_event(kind::HOLD_RELEASED);
    const std::size_t waiting = count_queue(queue_dir()).value_or(0);
    fmt::print("✓ hold released — the shared player plays the queue again ({} clip(s) waiting).\n", waiting);
    // A drainer that ended meanwhile (killed) leaves them to the next caller: this one.
    revive_drainer(std::nullopt);
}

}  // namespace plim
