/*
 * Computes an MP3's playing time by walking MPEG audio frame headers, starting after any ID3v2
 * tag. Each header is decoded to its frame's length in bytes, its sample count and its sample
 * rate. Each frame adds samples divided by rate to the total, and its length gives where the next
 * header starts. The walk stops at the first position that does not hold a valid header.
 */
#include "base/mp3_frames.hpp"

#include <cstdint>

namespace plim {
namespace {

constexpr std::size_t HEADER_BYTES = 4;
constexpr std::size_t ID3_HEADER_BYTES = 10;

// kbit/s by [MPEG-1?][layer 1..3][index]; 0 = free or bad.
constexpr int BITRATES[2][3][16] = {
    // MPEG-2 and 2.5
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
    // MPEG-1
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
};
// Indexed by the header's two rate bits; index 3 is refused before lookup.
constexpr int SAMPLE_RATES[3] = {44100, 48000, 32000};  // MPEG-1; halved for 2, quartered for 2.5

struct Frame {
    std::size_t length = 0;
    int samples = 0;
    int rate = 0;
};

std::optional<Frame> frame_at(std::string_view bytes, std::size_t at) {
    // The caller keeps at below the size, so the subtraction cannot wrap.
    if (bytes.size() - at < HEADER_BYTES) return std::nullopt;
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
    // Eleven set sync bits: 0xFF, then the top three bits of the second byte.
    if (b(0) != 0xFF || (b(1) & 0xE0) != 0xE0) return std::nullopt;
    const int version = (b(1) >> 3) & 3;  // 0 = 2.5, 2 = 2, 3 = 1
    const int layer = 4 - ((b(1) >> 1) & 3);  // 1..3; 4 = reserved
    const int bitrate_index = b(2) >> 4;
    const int rate_index = (b(2) >> 2) & 3;
    const int padding = (b(2) >> 1) & 1;
    // Version 1, layer 4 and rate index 3 are the reserved codes.
    if (version == 1 || layer == 4 || rate_index == 3) return std::nullopt;
    const bool mpeg1 = version == 3;
    // Bitrate index 0 (free format) and 15 read 0 and are refused, because no length can be
    // derived from them.
    const int kbps = BITRATES[mpeg1][layer - 1][bitrate_index];
    if (kbps == 0) return std::nullopt;
    // For example, rate index 0 gives 44100 for MPEG-1, 22050 for MPEG-2 and 11025 for MPEG-2.5.
    const int rate = SAMPLE_RATES[rate_index] / (mpeg1 ? 1 : version == 2 ? 2 : 4);
    Frame f;
    f.rate = rate;
    if (layer == 1) {
        f.samples = 384;
        // Layer 1 counts in four-byte slots: 32 kbit/s at 32000 Hz gives 12 slots, 48 bytes.
        f.length = static_cast<std::size_t>((12 * kbps * 1000 / rate + padding) * 4);
    } else {
        f.samples = (layer == 3 && !mpeg1) ? 576 : 1152;
        // MPEG-1 layer 3 at 128 kbit/s and 44100 Hz: 144 × 128000 / 44100 = 417 bytes (truncated),
        // plus one when padded.
        f.length = static_cast<std::size_t>(f.samples / 8 * kbps * 1000 / rate + padding);
    }
    // Every accepted frame moves the walk forward by at least a header, so the loop ends.
    if (f.length < HEADER_BYTES) return std::nullopt;
    return f;
}

// Past an ID3v2 tag, whose size is four 7-bit bytes.
std::size_t after_id3(std::string_view bytes) {
    if (bytes.size() < ID3_HEADER_BYTES || !bytes.starts_with("ID3")) return 0;
    std::size_t size = 0;
    // Synchsafe size: bytes 00 00 02 01 give (2 << 7) | 1 = 257, so the audio starts at 267.
    for (int i = 6; i < 10; ++i) size = (size << 7) | (static_cast<std::uint8_t>(bytes[i]) & 0x7F);
    // Flag bit 0x10 announces a ten-byte footer after the tag body.
    const bool footer = static_cast<std::uint8_t>(bytes[5]) & 0x10;
    return ID3_HEADER_BYTES + size + (footer ? ID3_HEADER_BYTES : 0);
}

}  // namespace

std::optional<double> mp3_duration_s(std::string_view bytes) {
    std::size_t at = after_id3(bytes);
    double seconds = 0;
    bool any = false;
    while (at < bytes.size()) {
        const auto frame = frame_at(bytes, at);
        if (!frame) break;
        // One MPEG-1 layer 3 frame at 44100 Hz adds 1152 / 44100, about 0.026 s.
        seconds += static_cast<double>(frame->samples) / frame->rate;
        any = true;
        at += frame->length;
    }
    if (!any) return std::nullopt;
    return seconds;
}

}  // namespace plim
