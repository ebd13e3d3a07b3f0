// Durations as typed for `--expires` and `hold`, and as said back.
#include <gtest/gtest.h>

#include "base/duration.hpp"

namespace plim {
namespace {

// Only a bare number or an s, m or h suffix is accepted, so "366d" is refused. The bound sits at
// 8784h, which is 8784 × 3600 = 31,622,400 s, and one hour more is rejected.
TEST(Duration, TypedAsSecondsMinutesOrHours) {
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"90", 90},     {"90s", 90},  {"5m", 300},        {"1h", 3600},    {"007m", 420},
        {"366d", {}},   {"0", {}},    {"0m", {}},         {"", {}},        {"m", {}},
        {"5 m", {}},    {"-5", {}},   {"+5", {}},         {"1.5h", {}},    {"5M", {}},
        {"8784h", DURATION_MAX_S},    {"8785h", {}},      {"99999999999999", {}},
    };
    // Streaming the text into the failure message shows which case went wrong.
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_duration_s(text), want) << text;
}

// Anything below the second unit is dropped. So 3605 s is "1h", because its minutes are 0 and the
// 5 s is not shown, and 90000 s, which is 25 h, is "1d 1h".
TEST(Duration, SaidInItsTwoLargestUnits) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0s"}, {45, "45s"}, {60, "1m"}, {250, "4m 10s"}, {3600, "1h"}, {3605, "1h"},
        {3900, "1h 5m"}, {90000, "1d 1h"},
    };
    for (const auto& [seconds, want] : cases) EXPECT_EQ(duration_text(seconds), want) << seconds;
}

}  // namespace
}  // namespace plim
