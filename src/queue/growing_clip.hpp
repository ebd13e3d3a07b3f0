#pragma once
// A clip handed to the player while it is still being synthesized: its staged
// audio in ~/.plim/tts/clips/ holds the chunks that are in (replaced whole as
// each arrives), and a small growth file beside it says how far it has come
// and whether it is complete, or will never be.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plim {

// A growth file is a few numbers and the words of what has arrived.
inline constexpr std::uint64_t GROWTH_MAX_BYTES = 16ull << 20;

enum class GrowthState { growing, complete, failed };

struct Growth {
    GrowthState state = GrowthState::failed;
    std::uint64_t bytes = 0;         // the staged audio's length when this was written
    std::vector<std::string> words;  // the transcript of what has arrived
    std::string meta;                // the clip's summary line ("" until known)
    std::uint64_t pid = 0;           // the `say` that feeds it
    bool operator==(const Growth&) const = default;
};

// "<audio>.growth", beside the staged audio.
std::filesystem::path growth_path(const std::filesystem::path& staged_audio);

// Compact JSON, keys ascending.
std::string growth_text(const Growth& growth);

// What the growth file says; a missing, unreadable or broken one reads as
// failed with nothing in (the clip can never become whole).
Growth read_growth(const std::filesystem::path& staged_audio);

// Replaces the growth file whole.
void write_growth(const std::filesystem::path& staged_audio, const Growth& growth);

}  // namespace plim
