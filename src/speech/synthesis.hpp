#pragma once
// Turning text of any length into one MP3: the service drops long single
// requests, so text is cut into chunks, each requested with retries, and the
// MP3 bodies are joined.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plim {

inline constexpr std::size_t CHUNK_LIMIT = 360;  // characters per request
inline constexpr unsigned MAX_ATTEMPTS = 4;      // per chunk, the first included
inline constexpr auto RETRY_DELAY_STEP = std::chrono::milliseconds(400);  // × the failed attempt's number
inline constexpr std::size_t SHORT_BODY_BYTES = 512;  // a joined body below this is likely silent
inline constexpr const char* SAY_PATH = "/tts/say";

// Chunks of at most CHUNK_LIMIT characters, cut at sentence ends, and at word
// boundaries inside over-long sentences; never empty. `text` must be valid UTF-8.
std::vector<std::string> split_text(std::string_view text);

// 408, 429 and every 5xx are worth another attempt.
bool is_transient_status(long status);

// A header value is used only when every byte is a tab or visible ASCII;
// anything else, like an absent header, is "".
std::string usable_header_value(const std::optional<std::string>& value);

// The compact JSON body of one chunk's request.
std::string synth_request_body(std::string_view chunk, const std::string& voice, const std::string& rate,
                               bool apply_pronunciations);

// The hash that names a whole clip: a one-chunk clip keeps the service's own;
// for more chunks, the SHA-256 (hex) of every chunk's hash, each followed by
// "\n", so two long texts that open alike differ. "" when any chunk had none.
std::string clip_hash_of_chunks(const std::vector<std::string>& chunk_hashes);

struct SynthResult {
    std::string mp3;    // every chunk's body, joined byte for byte
    std::string cache;  // the first chunk's x-tts-cache
    std::string hash;   // clip_hash_of_chunks of the chunks' x-tts-hash
    std::size_t chunks = 0;
};

// Told how many chunks are done out of how many: with 0 before the first
// request and after each chunk finishes, in whatever order they finish. Only
// text of more than one chunk reports; with several requests in flight it is
// called from their threads, one call at a time.
using ChunkProgress = std::function<void(std::size_t done, std::size_t total)>;

// Told of each chunk's bytes in chunk order, as soon as it and every chunk
// before it are in: `index` of `total`, and the text of the chunk. Called
// from the requesting threads, one call at a time, never after a chunk has
// failed for good; what it throws ends the call.
using ChunkReady = std::function<void(std::size_t index, std::size_t total, std::string_view bytes)>;

// Requests every chunk, up to `in_flight` at once (1: one after another on
// the calling thread), each with its own attempts and delays, and joins the
// bodies in chunk order. A chunk that fails for good ends the command (`Exit`
// 2 when unreachable, 4 on an error status) after saying why; requests of
// other chunks still under way are then abandoned without a word.
SynthResult synthesize(const std::string& text, const std::string& voice, const std::string& rate,
                       bool apply_pronunciations, const ChunkProgress& on_progress = {}, unsigned in_flight = 1,
                       const ChunkReady& on_ready = {});

}  // namespace plim
