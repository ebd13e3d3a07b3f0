#pragma once
#include <cstdint>

namespace plim {

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads before it.
std::uint64_t now_wall_ms();

}  // namespace plim
