#include "base/clock.hpp"

#include <chrono>

namespace plim {

std::uint64_t now_wall_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace plim
