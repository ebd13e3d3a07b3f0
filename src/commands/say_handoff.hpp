#pragma once
// The tail of `say --play`: hand the written clip to the shared player.
#include <filesystem>

#include "commands/commands.hpp"

namespace plim {

// Runs once the MP3, its sidecar and any history clip exist; its outcome is
// the command's outcome.
void hand_off_to_player(const SayCmd& cmd, const std::filesystem::path& out);

// Warns on stderr when the live player's page has gone quiet, so the clip is
// only buffered. Silent when there is no player or it cannot be asked.
void warn_if_audience_offline();

}  // namespace plim
