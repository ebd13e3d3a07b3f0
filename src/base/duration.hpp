#pragma once
// Durations as people type them on a command line ("90s", "5m", "1h", or
// plain seconds) and as the program says them back ("1h 5m", "4m 10s").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plim {

// The longest duration taken: far beyond any hold or expiry that makes sense,
// and small enough that milliseconds of it never overflow.
inline constexpr std::uint64_t DURATION_MAX_S = 366ull * 24 * 3600;

// Whole seconds from "N", "Ns", "Nm" or "Nh" (N decimal digits, at least 1
// second, at most DURATION_MAX_S); nothing for anything else.
std::optional<std::uint64_t> parse_duration_s(std::string_view text);

// "2h 5m", "4m 10s", "45s", "1h": the two largest units that are not zero
// (whole seconds; "0s" for zero).
std::string duration_text(std::uint64_t seconds);

}  // namespace plim
