// A clip's playing time from its MPEG audio frames.
#include <gtest/gtest.h>

#include <string>

#include "base/mp3_frames.hpp"
#include "player/verdict.hpp"
#include "support/test_env.hpp"

namespace plim {
namespace {

// `count` frames of one kind: a header (sync, version and layer in b1,
// bitrate, rate and padding in b2) and a silent body.
std::string frames(unsigned char b1, unsigned char b2, std::size_t length, int count) {
    std::string one(length, '\0');
    one[0] = static_cast<char>(0xFF);
    one[1] = static_cast<char>(b1);
    one[2] = static_cast<char>(b2);
    std::string out;
    for (int i = 0; i < count; ++i) out += one;
    return out;
}

// MPEG-1 layer III, 128 kbit/s, 44.1 kHz: 417 bytes and 1152 samples a frame.
std::string mpeg1(int count) { return frames(0xFB, 0x90, 417, count); }
// MPEG-2 layer III, 64 kbit/s, 22.05 kHz: 208 bytes and 576 samples a frame.
std::string mpeg2(int count) { return frames(0xF3, 0x80, 208, count); }

std::string id3_tag(std::size_t body) {
    std::string tag("ID3\x04\x00\x00", 6);
    for (int shift = 21; shift >= 0; shift -= 7) tag += static_cast<char>((body >> shift) & 0x7F);
    return tag + std::string(body, 'T');
}

TEST(Mp3Frames, PlayingTimeComesFromTheFrames) {
    const struct {
        const char* what;
        std::string bytes;
        std::optional<double> seconds;
    } cases[] = {
        {"MPEG-1", mpeg1(100), 100 * 1152.0 / 44100},
        {"MPEG-2", mpeg2(50), 50 * 576.0 / 22050},
        {"behind an ID3 tag", id3_tag(300) + mpeg1(10), 10 * 1152.0 / 44100},
        {"junk after the frames ends the walk", mpeg1(10) + std::string(5000, 'x'), 10 * 1152.0 / 44100},
        {"a frame cut short still counts", mpeg1(3).substr(0, 3 * 417 - 100), 3 * 1152.0 / 44100},
        {"no frame", std::string(5000, 'x'), std::nullopt},
        {"a bad bitrate", frames(0xFB, 0xF0, 417, 3), std::nullopt},
        {"a reserved rate", frames(0xFB, 0x9C, 417, 3), std::nullopt},
        {"an ID3 tag alone", id3_tag(30), std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = mp3_duration_s(c.bytes);
        ASSERT_EQ(got.has_value(), c.seconds.has_value()) << c.what;
        if (got) {
            EXPECT_NEAR(*got, *c.seconds, 1e-9) << c.what;
        }
    }
}

TEST(Mp3Frames, TheWaitsFollowTheClipsLengthWithoutACap) {
    test::TestEnv env;
    const struct {
        std::string bytes;
        std::uint64_t seconds;
    } cases[] = {
        {mpeg1(100), 150 + 3 + 60},     // 2.6 s of audio
        {mpeg2(50), 150 + 2 + 60},      // 1.3 s at a quarter of the bytes per second
        {mpeg1(40000), 150 + 1045 + 60},  // 17.4 minutes: no cap
        {std::string(9000000, 'x'), 180},  // no frames to read
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto path = env.root / ("clip-" + std::to_string(n++) + ".mp3");
        test::write_text(path, c.bytes);
        EXPECT_EQ(confirm_timeout(path), c.seconds) << n;
    }
    EXPECT_EQ(confirm_timeout(env.root / "missing.mp3"), 180u);
}

}  // namespace
}  // namespace plim
