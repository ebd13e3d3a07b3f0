// Placeholder until the player hand-off is built: it fails honestly instead of
// pretending to play. Delete this file when the real hand-off lands.
#include "base/error.hpp"
#include "main/say_handoff.hpp"

namespace plim {

void hand_off_to_player(const SayCmd&, const std::filesystem::path&) {
    throw Error("say --play is not available yet");
}

}  // namespace plim
