/*
 * Reports whether hints are shown, going by whether PLIM_TTS_NO_HINTS is set.
 */
#include "base/hints.hpp"

#include "base/env.hpp"

namespace plim {

bool hints_enabled() { return !env_utf8("PLIM_TTS_NO_HINTS").has_value(); }

}  // namespace plim
