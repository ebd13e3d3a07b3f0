#pragma once
#include <chrono>
#include <cstdint>

namespace plim {

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads before it.
std::uint64_t now_wall_ms();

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
