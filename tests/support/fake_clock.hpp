#pragma once
// A clock that stands still until someone sleeps: sleeping advances both the
// monotonic and the wall clock at once and then runs `on_advance`, through
// which a test plays the world (a page polling, a clip progressing) as a
// function of the simulated time. Hours of waiting take milliseconds.
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/clock.hpp"

namespace plim::test {

class FakeClock final : public Clock {
public:
    // Where the wall clock starts: any fixed, realistic epoch time.
    static constexpr std::uint64_t WALL_START_MS = 1'733'904'121'337;

    Mono mono_now() override { return start_ + elapsed_; }
    std::uint64_t wall_ms() override { return WALL_START_MS + static_cast<std::uint64_t>(elapsed_.count()); }
    void sleep_for(std::chrono::milliseconds d) override {
        sleeps.push_back(d);
        advance(d);
    }

    // Moves time on without it counting as a sleep (e.g. a slow surface tool).
    void advance(std::chrono::milliseconds d) {
        elapsed_ += d;
        if (on_advance) on_advance(elapsed_);
    }

    // Simulated time since the clock was made.
    std::chrono::milliseconds elapsed() const { return elapsed_; }

    std::function<void(std::chrono::milliseconds)> on_advance;
    std::vector<std::chrono::milliseconds> sleeps;

private:
    Mono start_ = Mono{} + std::chrono::hours(1000);
    std::chrono::milliseconds elapsed_{0};
};

}  // namespace plim::test
