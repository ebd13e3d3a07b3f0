#pragma once
// The command tree: parses a command line into one command's values, or into
// the text and status to stop with (help, version, usage errors).
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.hpp"

namespace plim {

// What parsing decided: run a command, or stop with output already chosen.
struct ParseOutcome {
    std::optional<Command> command;
    int status = 0;    // when there is no command
    std::string out;   // text for standard output
    std::string err;   // text for standard error
};

ParseOutcome parse_command_line(const std::vector<std::string>& args);

// Parses, runs the one command and returns the exit status.
int run_main(const std::vector<std::string>& args);

}  // namespace plim
