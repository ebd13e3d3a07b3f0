#pragma once
// The clip history: ~/.plim/tts/history/ holds <id>.mp3 and its <id>.json
// sidecar for every kept clip. No index: the directory listing is the truth.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace plim {

inline constexpr const char* HISTORY_DIR_NAME = "history";

// Who stored a clip.
inline constexpr const char* SOURCE_CLI = "cli";
inline constexpr const char* SOURCE_UI = "ui";
inline constexpr const char* SOURCE_EXTERNAL = "external";

// The history sidecar record.
struct Clip {
    std::string id;
    std::string text;
    std::string voice;
    std::string rate;
    std::string created_at;
    std::uint64_t size_bytes = 0;
    std::string source;
    std::optional<std::string> tts_hash;  // absent after `push`

    bool operator==(const Clip&) const = default;
};

// ~/.plim/tts/history/, created on demand. Throws "no $HOME" or the I/O error.
std::filesystem::path history_dir();

// First 8 lowercase hex digits of the SHA-256 of the audio.
std::string clip_hash(std::string_view mp3);

// Whether the bytes start as MPEG audio does: an ID3 tag, or an MPEG frame
// sync (eleven set bits). Says nothing about the rest of the file.
bool looks_like_mpeg_audio(std::string_view bytes);
// How many leading bytes looks_like_mpeg_audio looks at.
inline constexpr std::size_t MPEG_AUDIO_HEAD_BYTES = 3;

// Refuses a file whose bytes (or their head) do not look like MPEG audio:
// "not MPEG audio: <shown>", saying why and that `command` takes MP3 files.
void require_mpeg_audio(std::string_view bytes, std::string_view shown, std::string_view command);

// UTC "YYYYMMDD-HHMMSS", the first half of a history id.
std::string history_stamp(std::chrono::system_clock::time_point t);

// RFC 3339 in UTC with "+00:00"; fractional seconds in 3, 6 or 9 digits as
// needed, none when zero.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// The sidecar text: fields in their fixed order, two-space indent, no final newline.
std::string clip_sidecar_text(const Clip& clip);

// Reads a sidecar: any field order, unknown fields ignored, `tts_hash` may be
// absent or null; nothing when another field is missing or of the wrong type.
std::optional<Clip> parse_clip(std::string_view text);

// The clip as served to pages (keys sorted; `tts_hash` omitted when absent).
void to_json(Json& j, const Clip& clip);

Clip save_clip(std::string_view mp3, const std::string& text, const std::string& voice, const std::string& rate,
               const std::string& source, const std::optional<std::string>& tts_hash);

// Every clip with a readable sidecar and its MP3, newest `created_at` first.
std::vector<Clip> list_clips();

// The id's MP3 path; "clip not found: {}" or "clip id out of history dir".
std::filesystem::path resolve_clip_id(const std::string& id);

// The MP3 with the latest modification time, sidecar or not.
std::optional<std::filesystem::path> latest_clip();

// Removes the id's MP3 and sidecar; refuses ids that reach outside the store.
void delete_clip(const std::string& id);

// A target that stands for more than one history clip: none is picked.
class AmbiguousTarget : public Error {
public:
    AmbiguousTarget(const std::string& target, std::vector<std::string> ids);
    const std::vector<std::string>& ids() const { return ids_; }

private:
    std::vector<std::string> ids_;
};

// What `play` accepts: "last", an existing file, a whole history id, a part
// of one, or the start of a history clip's speech hash (the `hash=` that
// `say` prints). A part or hash start that fits more than one clip throws
// AmbiguousTarget with their ids in byte order (which is time order).
std::filesystem::path resolve_play_target(const std::string& target);

}  // namespace plim
