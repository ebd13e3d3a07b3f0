#pragma once
// A player page without a browser: polls the live player (the port in
// player.json, re-read whenever a poll fails, so a new drainer is found) every
// 700 ms like the real page, downloads each new clip whole, "plays" it for a
// fixed length reporting its position, the duration and the end, and records
// what it was offered and when.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plim::test {

class FakePage {
public:
    using Clock = std::chrono::steady_clock;

    struct Clip {
        std::uint64_t id = 0;
        std::uint16_t port = 0;  // of the player that offered it
        std::string title;
        std::size_t audio_bytes = 0;
        Clock::time_point started, ended;  // ended only when `finished`
        bool finished = false;             // played to its end and reported so
    };

    // `state_dir` is ~/.plim/tts of the HOME the drainer runs in.
    explicit FakePage(std::filesystem::path state_dir,
                      std::chrono::milliseconds clip_length = std::chrono::milliseconds(500));
    ~FakePage();  // stops polling
    FakePage(const FakePage&) = delete;
    FakePage& operator=(const FakePage&) = delete;

    // While frozen the position stops advancing; polls go on (a stuck clip).
    void freeze(bool frozen) { frozen_ = frozen; }

    std::vector<Clip> clips() const;
    // Times the player offered a new clip while the current one was still
    // playing: two clips at once for the listener.
    int overlaps() const { return overlaps_; }

    static constexpr std::chrono::milliseconds POLL_EVERY{700};

private:
    void run();
    void tick();

    std::filesystem::path state_dir_;
    std::chrono::milliseconds length_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> frozen_{false};
    std::atomic<int> overlaps_{0};

    // The loop's own state (only its thread touches these).
    std::uint16_t port_ = 0;
    std::uint64_t cur_ = 0;
    double position_s_ = 0;
    Clock::time_point last_step_{}, last_progress_{};
    bool ended_ = true;

    mutable std::mutex mu_;
    std::vector<Clip> clips_;
    std::thread thread_;
};

}  // namespace plim::test
