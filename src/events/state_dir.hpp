#pragma once
// The per-user state directory, ~/.plim/tts/: the event log, the clip
// history, the queue and the player's key. It is the user's alone (0700),
// which is what keeps every file in it from other users of the machine.
#include <filesystem>

namespace plim {

// ~/.plim/tts/, or the error "no $HOME".
std::filesystem::path state_dir();

// Tightens an existing state directory to 0700 when group or others may
// enter it (one made by an older build, or by hand) and says so on stderr;
// after that there is nothing left to say. New directories are made private
// where they are created. Does nothing without a home or a directory, and
// never throws: a directory it cannot change is left to its owner.
void make_state_dir_private();

}  // namespace plim
