/*
 * Parses and words durations in whole seconds. Parsing strips one unit letter, reads at most
 * twelve decimal digits and scales them. Wording splits the seconds into days, hours, minutes and
 * seconds and keeps at most two consecutive non-zero units.
 */
#include "base/duration.hpp"

#include <fmt/format.h>

#include <vector>

namespace plim {

std::optional<std::uint64_t> parse_duration_s(std::string_view text) {
    std::uint64_t unit = 1;
    if (!text.empty()) {
        switch (text.back()) {
            case 's': unit = 1; text.remove_suffix(1); break;
            case 'm': unit = 60; text.remove_suffix(1); break;
            case 'h': unit = 3600; text.remove_suffix(1); break;
            default: break;
        }
    }
    // A bare unit such as "s" or "m" leaves nothing and is refused here; a sign, space or second
    // unit letter fails the digit loop.
    if (text.empty() || text.size() > 12) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    const std::uint64_t seconds = n * unit;  // at most 10^12 × 3600: no overflow
    if (seconds == 0 || seconds > DURATION_MAX_S) return std::nullopt;
    return seconds;
}

std::string duration_text(std::uint64_t seconds) {
    // 90061 gives parts 1, 1, 1, 1 and says "1d 1h"; 125 gives 0, 0, 2, 5 and says "2m 5s".
    const std::uint64_t parts[] = {seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60, seconds % 60};
    const char* const units[] = {"d", "h", "m", "s"};
    std::vector<std::string> said;
    for (std::size_t i = 0; i < 4 && said.size() < 2; ++i) {
        if (parts[i] != 0) said.push_back(fmt::format("{}{}", parts[i], units[i]));
        else if (!said.empty()) break;  // "1h 0m 5s" says "1h"
    }
    if (said.empty()) return "0s";
    return said.size() == 1 ? said[0] : said[0] + " " + said[1];
}

}  // namespace plim
