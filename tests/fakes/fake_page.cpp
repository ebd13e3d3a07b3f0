/*
 * Drives FakePage's background thread. run() calls tick() every POLL_EVERY. tick() advances the
 * current clip by wall time and sends progress, the end and the poll to the player on port_. On a
 * newly offered id it downloads the audio and starts a new Clip record. Only that thread touches
 * port_, cur_, position_s_ and the timing fields. clips_ is shared with clips() under mu_, and
 * stop_, frozen_ and overlaps_ are atomics set or read from outside. Each request uses a fresh
 * direct client with a two-second timeout.
 */
#include "fakes/fake_page.hpp"

#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "play/player_info.hpp"

namespace plim::test {
namespace {

constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(2);
constexpr auto PROGRESS_EVERY = std::chrono::milliseconds(1200);
constexpr auto DOWNLOAD_RETRY = std::chrono::milliseconds(1600);
constexpr int DOWNLOAD_TRIES = 9;

// Transport failures become nullopt so callers can ignore them; an answered request comes back
// whatever its status, and only callers that care check it.
std::optional<HttpResponse> get(std::uint16_t port, const std::string& path) {
    try {
        HttpClient client(std::nullopt, REQUEST_TIMEOUT);
        client.direct_only();
        return client.get(fmt::format("http://127.0.0.1:{}/{}", port, path));
    } catch (const TransportError&) {
        return std::nullopt;
    }
}

}  // namespace

FakePage::FakePage(std::filesystem::path state_dir, std::chrono::milliseconds clip_length)
    : state_dir_(std::move(state_dir)), length_(clip_length) {
    thread_ = std::thread([this] { run(); });
}

FakePage::~FakePage() {
    // The join lasts until run() notices stop_: within 20 ms between ticks, but a tick in progress
    // first finishes its current request or download retry sleep.
    stop_ = true;
    thread_.join();
}

std::vector<FakePage::Clip> FakePage::clips() const {
    std::lock_guard lock(mu_);
    return clips_;
}

void FakePage::run() {
    while (!stop_) {
        // The deadline is set before tick(), so a slow tick shortens the wait that follows instead
        // of stretching the period.
        const auto next = Clock::now() + POLL_EVERY;
        tick();
        while (!stop_ && Clock::now() < next) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void FakePage::tick() {
    const double length_s = std::chrono::duration<double>(length_).count();
    const auto now = Clock::now();
    if (cur_ != 0 && !ended_) {
        // Position advances by the wall time since the previous tick, capped at the clip length;
        // with the default 500 ms clip and 700 ms polls, the first tick after a start typically
        // reaches 0.5 s and ends the clip.
        if (!frozen_) position_s_ = std::min(length_s, position_s_ + std::chrono::duration<double>(now - last_step_).count());
        // Progress goes at most every 1.2 s from the start, so a clip that ends within 1.2 s sends
        // none.
        if (!frozen_ && now - last_progress_ >= PROGRESS_EVERY) {
            get(port_, fmt::format("progress?id={}&t={}", cur_, position_s_));
            last_progress_ = now;
        }
        // ended_ guards this block, so end and done go once per clip; clips_.back() is the current
        // clip because each new cur_ pushed its Clip in the same tick.
        if (position_s_ >= length_s) {
            ended_ = true;
            get(port_, fmt::format("ev?id={}&n=ended&t={:.1f}", cur_, position_s_));
            get(port_, fmt::format("done?id={}", cur_));
            std::lock_guard lock(mu_);
            clips_.back().finished = true;
            clips_.back().ended = now;
        }
    }
    // Updated on every tick so the next step measures only the time since this one.
    last_step_ = now;

    // Position and end ride on every poll, as on the real page.
    const std::string poll = fmt::format("poll?id={}&t={:.1f}&dur={}&done={}", cur_, position_s_,
                                         cur_ ? fmt::format("{:.1f}", length_s) : "0", ended_ && cur_ ? 1 : 0);
    // Port 0 means no player found yet: the poll is skipped and player info is read instead.
    auto reply = port_ ? get(port_, poll) : std::nullopt;
    if (!reply || reply->status != 200) {
        // No player there (yet, or any more): look for the one player.json names now.
        if (const auto info = read_player_info(state_dir_)) port_ = info->port;
        return;
    }
    const auto j = parse_json(reply->body);
    // Replies without an unsigned numeric id are ignored, and id 0 or the id already held change
    // nothing.
    if (!j || !j->is_object() || !j->contains("id") || !(*j)["id"].is_number_unsigned()) return;
    const std::uint64_t id = (*j)["id"];
    if (id == 0 || id == cur_) return;

    // A new clip: the player moved on. If ours was still playing, the listener
    // would now hear two.
    if (cur_ != 0 && !ended_) ++overlaps_;
    std::optional<HttpResponse> audio;
    // Up to nine tries spaced 1.6 s apart, each failure reported as a dlretry event numbered from
    // 1; stop_ ends the loop early.
    for (int attempt = 0; attempt < DOWNLOAD_TRIES && !stop_; ++attempt) {
        audio = get(port_, fmt::format("audio?id={}", id));
        if (audio && audio->status / 100 == 2) break;
        get(port_, fmt::format("ev?id={}&n=dlretry&att={}", id, attempt + 1));
        std::this_thread::sleep_for(DOWNLOAD_RETRY);
    }
    // The clip is taken on even when every download failed: it then records 0 audio bytes and is
    // still reported as playing.
    cur_ = id;
    position_s_ = 0;
    ended_ = false;
    last_step_ = last_progress_ = Clock::now();
    Clip clip;
    clip.id = id;
    clip.port = port_;
    clip.title = (*j).value("title", "");
    clip.audio_bytes = audio && audio->status / 100 == 2 ? audio->body.size() : 0;
    clip.started = last_step_;
    get(port_, fmt::format("ev?id={}&n=blobready&bytes={}", id, clip.audio_bytes));
    get(port_, fmt::format("meta?id={}&dur={}", id, length_s));
    get(port_, fmt::format("ev?id={}&n=playing&t=0.0", id));
    std::lock_guard lock(mu_);
    clips_.push_back(std::move(clip));
}

}  // namespace plim::test
