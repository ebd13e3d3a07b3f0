/*
 * Supplies the real time sources behind Clock: wall time in epoch milliseconds, UTC stamps
 * formatted through fmt, and one process-wide RealClock handed out by real_clock().
 */
#include "base/clock.hpp"

#include <fmt/chrono.h>

#include <thread>

namespace plim {

std::uint64_t now_wall_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string utc_text(std::chrono::system_clock::time_point t, std::string_view pattern) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    // The pattern is wrapped into a replacement field, so "%Y" becomes "{:%Y}", which is parsed at
    // run time and applied to the broken-down UTC time.
    return fmt::format(fmt::runtime(fmt::format("{{:{}}}", pattern)), fmt::gmtime(secs));
}

namespace {

class RealClock final : public Clock {
public:
    Mono mono_now() override { return std::chrono::steady_clock::now(); }
    std::uint64_t wall_ms() override { return now_wall_ms(); }
    void sleep_for(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Clock& real_clock() {
    static RealClock clock;
    return clock;
}

}  // namespace plim
