#pragma once
// The listener's hold on the shared player: while it lasts the drainer starts
// no clip but urgent ones; every other clip keeps its place (and may expire).
// Kept in hold.json in the state directory, so it outlives a drainer restart,
// and ending by itself at its time: a hold forgotten by whoever set it never
// silences the player for good.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace plim {

inline constexpr const char* HOLD_FILE = "hold.json";

// `plim-tts hold` without a duration.
inline constexpr std::chrono::hours HOLD_DEFAULT{1};

struct Hold {
    std::uint64_t since_ms = 0;  // wall ms it was set
    std::uint64_t until_ms = 0;  // wall ms it ends by itself
};

// The hold in `state`/hold.json when it is still on at `now_ms`; nothing when
// there is none, it has ended, or the file is not a hold (read tolerantly).
std::optional<Hold> active_hold(const std::filesystem::path& state, std::uint64_t now_ms);

// Writes the hold whole (replacing any other); throws `Error`.
void write_hold(const std::filesystem::path& state, const Hold& hold);

// Removes hold.json; true when a hold was on at `now_ms`.
bool clear_hold(const std::filesystem::path& state, std::uint64_t now_ms);

}  // namespace plim
