// `hold [DURATION]`: the listener is busy (a call, a meeting). The shared
// player starts no clip but urgent ones until the hold ends by itself or
// `release` ends it; the others keep their places (and may expire).
#include <fmt/format.h>

#include <chrono>

#include "base/clock.hpp"
#include "base/duration.hpp"
#include "base/hints.hpp"
#include "commands/commands.hpp"
#include "events/event_log.hpp"
#include "player/hold.hpp"

namespace plim {

void run_hold(const HoldCmd& cmd) {
    const std::uint64_t seconds =
        cmd.seconds != 0 ? cmd.seconds : static_cast<std::uint64_t>(std::chrono::seconds(HOLD_DEFAULT).count());
    const std::uint64_t now = now_wall_ms();
    const Hold hold{now, now + seconds * 1000};
    write_hold(state_dir(), hold);
    append_event(kind::HOLD, {{field::UNTIL_MS, hold.until_ms}});
    fmt::print("✓ ON HOLD for {} — the shared player starts only urgent clips until then (or `plim-tts release`).\n",
               duration_text(seconds));
    if (hints_enabled())
        fmt::print(
            "# hint: the clip playing now plays on; other clips keep queuing (and expiring) and play once\n"
            "#       the hold ends. `say ... --play --priority urgent` still plays at once.\n");
}

}  // namespace plim
