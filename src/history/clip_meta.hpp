#pragma once
// The sidecar `say` writes beside its MP3 so the player can label the clip.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/json.hpp"

namespace plim {

struct ClipMeta {
    std::string label;  // the --thread name, "" without one
    std::string rate;
    std::string text;
    std::string tts_hash;  // the service's whole hash, "" when it sent none
    std::string voice;

    bool operator==(const ClipMeta&) const = default;
};

// The sidecar beside an MP3: its extension replaced by ".json", or ".json"
// appended when the name has none ("a.b.mp3" → "a.b.json", "clip" → "clip.json").
std::filesystem::path clip_meta_path(const std::filesystem::path& mp3);

Json clip_meta_json(const ClipMeta& meta);

// Pretty, keys sorted, no final newline.
std::string clip_meta_text(const ClipMeta& meta);

// Writes the sidecar into an existing directory; throws `Error` with the OS reason.
void write_clip_meta(const std::filesystem::path& sidecar, const ClipMeta& meta);

// A sidecar holds the clip's text; far beyond any real one.
inline constexpr std::uint64_t CLIP_META_MAX_BYTES = 16ull << 20;

// Reads a sidecar tolerantly: nothing when it is missing, unreadable, not a
// regular file of at most CLIP_META_MAX_BYTES, or not a JSON object; a member
// that is absent or not a string reads as "". History
// sidecars read too (they simply have no label).
std::optional<ClipMeta> read_clip_meta(const std::filesystem::path& sidecar);

}  // namespace plim
