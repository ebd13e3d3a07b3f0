#pragma once
// A player page without a browser: it talks to the live player server the way
// the real page does — polls every 700 ms with id/t/dur/done, downloads each
// new clip whole from /audio, reports /meta, /progress, /done and /ev beacons —
// and "plays" each clip in real time for a scripted duration. It follows
// player.json, so it finds a drainer that starts later or replaces another.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plim::test {

struct PagePlan {
    std::uint64_t clip_ms = 1200;                // the duration the page reports for every clip
    std::optional<std::uint64_t> freeze_at_ms;   // playback stops advancing here; the page keeps polling
    bool never_starts = false;                   // downloads but never plays (autoplay refused)
    std::chrono::milliseconds poll_every{700};
};

class SimulatedPage {
public:
    struct Clip {
        std::uint64_t id = 0;
        std::string title;
        std::size_t audio_bytes = 0;  // as downloaded from /audio
        std::uint16_t port = 0;       // of the player that offered it
    };

    SimulatedPage(std::filesystem::path state_dir, PagePlan plan);
    ~SimulatedPage();  // stops polling
    SimulatedPage(const SimulatedPage&) = delete;
    SimulatedPage& operator=(const SimulatedPage&) = delete;

    void stop();
    // The clips applied so far, in order.
    std::vector<Clip> clips() const;
    // Successful polls so far.
    std::uint64_t polls() const { return polls_.load(); }
    // Times a player offered a new clip while the page was still playing the
    // last one: the listener would have heard the two over each other.
    std::uint64_t overlaps() const { return overlaps_.load(); }

private:
    void run();
    void tick(std::uint16_t port);
    std::optional<std::string> get(std::uint16_t port, const std::string& target) const;
    std::string load_key(std::uint16_t port) const;

    std::filesystem::path state_dir_;
    PagePlan plan_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> polls_{0};
    std::atomic<std::uint64_t> overlaps_{0};
    mutable std::mutex mu_;
    std::vector<Clip> clips_;

    // Page state, touched only by the page's thread.
    std::uint16_t port_ = 0;  // the player this page was loaded from
    std::string key_;         // the access key its document carried
    std::uint64_t cur_id_ = 0;
    std::chrono::steady_clock::time_point started_;
    bool playing_ = false;
    bool ended_ = false;
    std::chrono::steady_clock::time_point last_progress_;

    // Last, so everything the page's thread touches exists before it starts.
    std::thread thread_;
};

}  // namespace plim::test
