#pragma once
// The command tree: parses a command line into one command's values, or into
// the text and status to stop with (help, version, usage errors).
#include <optional>
#include <string>
#include <string_view>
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

// The name of `names` nearest to `typed`, when it is close enough to be what
// was meant (a slip or two, a swap of neighbours); nothing otherwise.
std::optional<std::string> nearest_name(std::string_view typed, const std::vector<std::string>& names);

// What a value is, as far as completing it goes.
enum class ValueKind { None, Text, Path, Surface };  // None: a flag

// One argument of a command as the parser knows it.
struct ArgumentInfo {
    std::vector<std::string> names;  // "-V", "--version"; empty for a positional
    std::string value_name;          // "OUT", "TEXT"; empty for a flag
    std::string help;
    std::string default_value;
    bool positional = false;
    bool required = false;
    ValueKind kind = ValueKind::None;
    // Besides files (Path) or free text: fixed words to offer, and what
    // `plim-tts __complete` lists at the time ("queued", "history").
    std::vector<std::string> words;
    std::string listed;
};

// One command of the tree: what the completions and the man page are made from.
struct CommandInfo {
    std::string path;   // "" for the root, "say", "pron add"
    std::string about;  // the short help
    std::string long_about;
    std::string usage;  // the usage line help prints
    bool hidden = false;
    std::vector<std::string> subcommands;  // the names, hidden ones included
    std::vector<ArgumentInfo> arguments;   // positionals in order, then the options
};

// The whole command tree, the root first and then every command in the order
// help lists them.
std::vector<CommandInfo> describe_command_tree();

// Parses, runs the one command and returns the exit status.
int run_main(const std::vector<std::string>& args);

}  // namespace plim
