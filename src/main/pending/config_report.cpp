// Placeholder until the configuration report is built. Delete this file when it lands.
#include "base/error.hpp"
#include "main/commands.hpp"

namespace plim {

void print_config_report() { throw Error("config --show is not available yet"); }

}  // namespace plim
