// `config`: where requests go, and with --show the player settings in effect.
#include "commands/commands.hpp"
#include "config/config.hpp"
#include "speech/service.hpp"

namespace plim {

void run_config(const ConfigCmd& cmd) {
    print_endpoint_report();
    if (cmd.show) print_config_report();
}

}  // namespace plim
