#pragma once
// One entry point per subcommand. Each returns normally for status 0, throws
// `Error` for status 1, or throws `Exit` after printing its own lines.
#include "main/cli.hpp"

namespace plim {

void run_config(const ConfigCmd& cmd);
void run_say(const SayCmd& cmd);
void run_play(const PlayCmd& cmd);
void run_control(const ControlCmd& cmd);
void run_drain(const DrainCmd& cmd);
void run_logs(const LogsCmd& cmd);
void run_status(const StatusCmd& cmd);
void run_check(const CheckCmd& cmd);
void run_reopen(const ReopenCmd& cmd);
void run_install(const InstallCmd& cmd);
void run_serve(const ServeCmd& cmd);
void run_pron_add(const PronAddCmd& cmd);
void run_push(const PushCmd& cmd);

// The `[play]` report `config --show` prints after the endpoint lines.
void print_config_report();

// Parses, dispatches and returns the exit status.
int run_main(const std::vector<std::string>& args);

}  // namespace plim
