#pragma once
// The tail of `say --play`: hand the written clip to the shared player.
#include <filesystem>

#include "main/cli.hpp"

namespace plim {

// Runs once the MP3, its sidecar and any history clip exist; its outcome is
// the command's outcome.
void hand_off_to_player(const SayCmd& cmd, const std::filesystem::path& out);

}  // namespace plim
