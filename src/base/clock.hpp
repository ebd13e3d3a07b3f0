#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace plim {

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads before it.
std::uint64_t now_wall_ms();

// The whole second of `t` in UTC, worded by `pattern` in strftime's
// conversions: "%Y%m%d-%H%M%S" gives "20261213-104912". The one stamp formatter.
std::string utc_text(std::chrono::system_clock::time_point t, std::string_view pattern);

// Time as the program's waits see it: a monotonic clock for limits, the wall
// clock for comparing with times other processes wrote, and sleeping. Waits
// take it as a parameter so tests can run hours of waiting in milliseconds.
class Clock {
public:
    using Mono = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual Mono mono_now() = 0;
    virtual std::uint64_t wall_ms() = 0;
    virtual void sleep_for(std::chrono::milliseconds d) = 0;
};

// The process's real clocks and sleep.
Clock& real_clock();

}  // namespace plim
