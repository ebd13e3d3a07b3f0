#pragma once
// Which voice a clip speaks in: --voice when given, else the thread's pin,
// else (with thread_voices = auto) the palette's voice for the thread label,
// else the default voice.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"

namespace plim {

// The palette slot of a label: the first eight bytes of the label's SHA-256,
// big-endian, modulo the palette's size. Stable across builds and machines,
// unlike std::hash. `palette_size` must not be 0.
std::size_t palette_slot(std::string_view label, std::size_t palette_size);

// `explicit_voice` is --voice when the caller gave it; `thread` is --thread.
// `mode` is resolve_thread_voices(config), passed so the caller reads the
// environment once.
std::string choose_voice(const std::optional<std::string>& explicit_voice, const std::optional<std::string>& thread,
                         ThreadVoices mode, const PlayConfig& config);

}  // namespace plim
