// Placeholder until this command is built: it fails honestly instead of
// pretending to work. Delete this file when the real command lands.
#include "base/error.hpp"
#include "main/commands.hpp"

namespace plim {

void run_logs(const LogsCmd&) { throw Error("logs is not available yet"); }

}  // namespace plim
