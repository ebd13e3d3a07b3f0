#pragma once
// The user's configuration file (~/.plim/tts/config.toml, its [play] section)
// and the choice of play surface: --surface > $PLIM_TTS_SURFACE > file > wendral.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "config/surface.hpp"

namespace plim {

inline constexpr const char* CONFIG_FILE = "config.toml";
inline constexpr std::uint64_t CONFIG_MAX_BYTES = 16ull << 20;  // a few keys; far beyond any real file
inline constexpr const char* DEFAULT_KITE_SESSION = "plim-tts";
inline constexpr const char* DEFAULT_KITE_PROFILE = "plim-tts";

// Distinct English voices for threads, four female and four male over three
// accents. The default voice is left out, so a thread never sounds like a clip
// without one. The order is part of each label's choice: append, never reorder.
inline constexpr std::array<const char*, 8> DEFAULT_VOICE_PALETTE{
    "en-US-AriaNeural",  "en-US-GuyNeural",   "en-GB-SoniaNeural",   "en-GB-RyanNeural",
    "en-US-JennyNeural", "en-US-BrianNeural", "en-AU-NatashaNeural", "en-AU-WilliamNeural"};

// Chunk requests of one long `say` in flight at once; 1 asks for them one
// after another.
inline constexpr unsigned DEFAULT_SYNTH_PARALLEL = 4;
inline constexpr unsigned MAX_SYNTH_PARALLEL = 8;

// Off: every clip speaks in --voice or the default. Auto: a thread label gets
// a voice of the palette.
enum class ThreadVoices { Off, Auto };

struct VoicePin {
    std::string thread;
    std::string voice;
    bool operator==(const VoicePin&) const = default;
};

struct PlayConfig {
    std::string kite_session = DEFAULT_KITE_SESSION;
    std::string kite_profile = DEFAULT_KITE_PROFILE;
    Surface surface = Surface::Wendral;
    // Users besides oneself whose loopback connections the player and the
    // Playground serve (an editor proxy running as another user).
    std::vector<std::string> trusted_users;
    std::optional<ThreadVoices> thread_voices;  // unset is Off, but `config --show` says only what is set
    std::vector<std::string> voice_palette;     // empty: DEFAULT_VOICE_PALETTE
    std::vector<VoicePin> voice_pins;           // `voice.NAME = VOICE`, in file order; a later line wins
    bool markdown = false;                      // `say` reads its text as Markdown
    std::optional<unsigned> synth_parallel;     // `synth_parallel = N`, 1 to MAX_SYNTH_PARALLEL
};

// Applies the file's text to the defaults. Invalid surface values leave the
// surface as it was and add their warning line (with its newline) to `warnings`.
PlayConfig parse_config(std::string_view text, std::vector<std::string>& warnings);

// "auto" or "off"; anything else is nothing.
std::optional<ThreadVoices> parse_thread_voices(std::string_view value);

// ~/.plim/tts/config.toml, or nothing without a home directory.
std::optional<std::filesystem::path> config_path();

// The file's settings over the defaults. Never fails: no home, no file or a
// file that is not UTF-8 give the defaults. Warnings go to stderr.
PlayConfig load_config();

// The same without the warnings: for `say`, whose messages stay its own.
PlayConfig load_config_quietly();

// A valid $PLIM_TTS_THREAD_VOICES, else the file's setting, else Off. An
// invalid variable is reported on stderr and skipped.
ThreadVoices resolve_thread_voices(const PlayConfig& config);

// "1" to MAX_SYNTH_PARALLEL as a number; anything else is nothing.
std::optional<unsigned> parse_synth_parallel(std::string_view value);

// A valid $PLIM_TTS_SYNTH_PARALLEL, else the file's `synth_parallel`, else
// DEFAULT_SYNTH_PARALLEL. An invalid variable is reported on stderr and skipped.
unsigned resolve_synth_parallel(const PlayConfig& config);

// The file's palette, or DEFAULT_VOICE_PALETTE when it names none.
std::vector<std::string> voice_palette(const PlayConfig& config);

// The option when given, else a valid $PLIM_TTS_SURFACE, else the config's
// surface. An invalid variable is reported on stderr and skipped.
Surface resolve_surface(std::optional<Surface> option, const PlayConfig& config);

// The trusted users: $PLIM_TTS_TRUSTED_USERS when set (comma-separated), else
// the file's `trusted_users`.
std::vector<std::string> resolve_trusted_users(const PlayConfig& config);

// The users whose loopback connections our servers serve: oneself, then the
// trusted users that exist. Unknown names are reported on stderr.
std::vector<uid_t> served_users(const PlayConfig& config);

// The `[play]` report `config --show` prints after the endpoint lines.
void print_config_report();

}  // namespace plim
