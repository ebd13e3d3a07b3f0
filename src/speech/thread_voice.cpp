/*
 * Picks a clip's voice in order of precedence: the explicit voice, then the thread's pin, then a
 * palette voice hashed from the thread label (only in auto mode), else the default.
 */
#include "speech/thread_voice.hpp"

#include "base/crypto.hpp"
#include "speech/service.hpp"

namespace plim {

std::size_t palette_slot(std::string_view label, std::size_t palette_size) {
    const Sha256 digest = sha256(label);
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < 8; ++i) n = (n << 8) | digest[i];
    return static_cast<std::size_t>(n % palette_size);
}

std::string choose_voice(const std::optional<std::string>& explicit_voice, const std::optional<std::string>& thread,
                         ThreadVoices mode, const PlayConfig& config) {
    if (explicit_voice) return *explicit_voice;
    if (!thread) return DEFAULT_VOICE;
    // The first pin whose thread matches wins, so any later duplicate pin for the same thread is
    // ignored.
    for (const auto& pin : config.voice_pins)
        if (pin.thread == *thread) return pin.voice;
    if (mode != ThreadVoices::Auto) return DEFAULT_VOICE;
    const auto palette = voice_palette(config);
    return palette[palette_slot(*thread, palette.size())];
}

}  // namespace plim
