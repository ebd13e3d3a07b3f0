#pragma once
// The shell completions and the man page, written from the command tree the
// parser itself is built from, so neither can fall behind a new command or
// option. The build writes them out (cli_docs_main.cpp); `install` writes
// them for one user.
#include <string>
#include <vector>

#include "cli/cli.hpp"

namespace plim {

std::string bash_completion(const std::vector<CommandInfo>& tree);
std::string zsh_completion(const std::vector<CommandInfo>& tree);
std::string fish_completion(const std::vector<CommandInfo>& tree);
// roff source for man(7), section 1.
std::string man_page(const std::vector<CommandInfo>& tree);

}  // namespace plim
