// `serve`: the Playground, in the foreground until its /shutdown route.
#include "commands/commands.hpp"
#include "playground/playground_server.hpp"

namespace plim {

void run_serve(const ServeCmd& cmd) { serve_playground(cmd.port, !cmd.no_tab); }

}  // namespace plim
