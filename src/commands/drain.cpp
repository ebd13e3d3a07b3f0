// `__drain`: the background drainer, started by `play` and `say --play`.
#include "base/clock.hpp"
#include "commands/commands.hpp"
#include "player/drainer.hpp"

namespace plim {

void run_drain(const DrainCmd& cmd) { drain_player(cmd.surface, real_clock()); }

}  // namespace plim
