#pragma once

namespace plim {

// Hints are on unless PLIM_TTS_NO_HINTS is set to any valid UTF-8 value
// (the empty string included). Re-read at every call.
bool hints_enabled();

}  // namespace plim
