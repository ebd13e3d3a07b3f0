/*
 * Runs the simulated page on one background thread. run() rereads player.json each period and
 * passes its port to tick(). tick() reloads the page key when the port changes and advances
 * playback from the PagePlan. It also sends the end, progress and poll requests, and on a new clip
 * id downloads it and reports it ready and playing. Page state lives only on that thread; clips_
 * is shared with clips() under mu_. Every request carries the key read from the page document.
 */
#include "fakes/simulated_page.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"

namespace plim::test {
namespace {

using Steady = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds REQUEST_TIMEOUT{1000};
constexpr milliseconds PROGRESS_EVERY{1200};  // the real page's beacon spacing
constexpr milliseconds STOP_SLICE{20};        // how promptly stop() is noticed
constexpr int DOWNLOAD_TRIES = 3;

// Milliseconds as seconds with one decimal: 1200 gives "1.2".
std::string seconds(std::uint64_t ms) { return fmt::format("{:.1f}", static_cast<double>(ms) / 1000.0); }

}  // namespace

SimulatedPage::SimulatedPage(std::filesystem::path state_dir, PagePlan plan)
    : state_dir_(std::move(state_dir)), plan_(plan), thread_([this] { run(); }) {}

SimulatedPage::~SimulatedPage() { stop(); }

void SimulatedPage::stop() {
    stop_ = true;
    // joinable() lets the destructor call stop() after an explicit stop without joining twice.
    if (thread_.joinable()) thread_.join();
}

std::vector<SimulatedPage::Clip> SimulatedPage::clips() const {
    std::lock_guard lock(mu_);
    return clips_;
}

std::optional<std::string> SimulatedPage::get(std::uint16_t port, const std::string& target) const {
    try {
        HttpClient client(std::nullopt, REQUEST_TIMEOUT);
        client.direct_only();
        // The key is appended as one more query parameter: after '&' when the target already has a
        // query, otherwise after '?'.
        const HttpResponse r = client.get(fmt::format("http://127.0.0.1:{}/{}{}key={}", port, target,
                                                      target.find('?') == std::string::npos ? "?" : "&", key_));
        // Any status but 200 counts the same as no answer.
        if (r.status != 200) return std::nullopt;
        return r.body;
    } catch (const TransportError&) {
        return std::nullopt;
    }
}

std::string SimulatedPage::load_key(std::uint16_t port) const {
    // The key is in the page document, as the real page finds it.
    constexpr std::string_view MARK = R"(<meta name="plim-key" content=")";
    try {
        HttpClient client(std::nullopt, REQUEST_TIMEOUT);
        client.direct_only();
        const std::string page = client.get(fmt::format("http://127.0.0.1:{}/", port)).body;
        const auto at = page.find(MARK);
        // An empty key makes tick() treat the page as not loaded.
        if (at == std::string::npos) return "";
        const auto from = at + MARK.size();
        return page.substr(from, page.find('"', from) - from);
    } catch (const TransportError&) {
        return "";
    }
}

void SimulatedPage::run() {
    while (!stop_) {
        // Follow player.json: a drainer that starts later or takes over publishes a new port.
        const auto info = try_read_file(state_dir_ / "player.json");
        const auto j = info ? parse_json(*info) : std::nullopt;
        // A missing file, unparsable text or no unsigned port skips the tick, but the period is
        // still waited out.
        if (j && j->is_object() && j->contains("port") && (*j)["port"].is_number_unsigned())
            tick(static_cast<std::uint16_t>((*j)["port"].get<std::uint64_t>()));
        const auto next = Steady::now() + plan_.poll_every;
        while (!stop_ && Steady::now() < next) std::this_thread::sleep_for(STOP_SLICE);
    }
}

void SimulatedPage::tick(std::uint16_t port) {
    // Another player (a new drainer) opens its own page: a fresh load, with
    // no clip bound yet.
    if (port != port_) {
        port_ = port;
        cur_id_ = 0;
        playing_ = ended_ = false;
        key_ = load_key(port);
        if (key_.empty()) {  // not served yet: load it again next time
            // Resetting port_ makes the next tick see a changed port and fetch the page again.
            port_ = 0;
            return;
        }
    }
    const auto now = Steady::now();
    std::uint64_t pos = 0;
    if (playing_) {
        // Position is real time since playing began, capped at clip_ms and, when set, at
        // freeze_at_ms: with clip_ms 1200 and a freeze at 500 it stays at 500, the clip never ends
        // and progress beacons keep going.
        pos = std::min<std::uint64_t>(std::chrono::duration_cast<milliseconds>(now - started_).count(), plan_.clip_ms);
        if (plan_.freeze_at_ms) pos = std::min(pos, *plan_.freeze_at_ms);
        // ended_ limits the end and done beacons to one per clip; afterwards the position stays at
        // clip_ms and only the poll goes out.
        if (!ended_ && pos >= plan_.clip_ms) {
            ended_ = true;
            get(port, fmt::format("ev?id={}&n=ended&rs=4&ns=1&t={}&buf={}", cur_id_, seconds(pos), seconds(pos)));
            get(port, fmt::format("done?id={}", cur_id_));
        } else if (!ended_ && now - last_progress_ >= PROGRESS_EVERY) {
            last_progress_ = now;
            get(port, fmt::format("progress?id={}&t={}", cur_id_, static_cast<double>(pos) / 1000.0));
        }
    }

    const std::string dur = cur_id_ != 0 ? seconds(plan_.clip_ms) : "0";
    // done is 1 once the clip has ended, and dur is "0" while no clip is bound.
    const auto reply = get(port, fmt::format("poll?id={}&t={}&dur={}&done={}", cur_id_, seconds(pos), dur, ended_ ? 1 : 0));
    const auto poll = reply ? parse_json(*reply) : std::nullopt;
    if (!poll || !poll->is_object()) return;
    // Only answers that parse as a JSON object count as polls.
    ++polls_;
    const auto id_it = poll->find("id");
    const std::uint64_t id = id_it != poll->end() && id_it->is_number_unsigned() ? id_it->get<std::uint64_t>() : 0;
    if (id == 0 || id == cur_id_) return;

    // A new clip: download it whole, then play it.
    if (playing_ && !ended_) ++overlaps_;
    cur_id_ = id;
    playing_ = ended_ = false;
    Clip clip{id, poll->value("title", ""), 0, port};
    std::optional<std::string> audio;
    // Up to three immediate tries; the clip is recorded even if all fail, with 0 audio bytes, but
    // is then neither reported nor played.
    for (int i = 0; i < DOWNLOAD_TRIES && !audio; ++i) audio = get(port, fmt::format("audio?id={}", id));
    if (audio) clip.audio_bytes = audio->size();
    {
        std::lock_guard lock(mu_);
        clips_.push_back(clip);
    }
    if (!audio) return;
    get(port, fmt::format("ev?id={}&n=blobready&rs=0&ns=1&t=0.0&buf=0&bytes={}", id, audio->size()));
    get(port, fmt::format("meta?id={}&dur={}", id, static_cast<double>(plan_.clip_ms) / 1000.0));
    if (plan_.never_starts) {
        get(port, fmt::format("ev?id={}&n=playreject&rs=4&ns=1&t=0.0&buf=0&msg=NotAllowedError%20autoplay", id));
        return;
    }
    get(port, fmt::format("ev?id={}&n=playing&rs=4&ns=1&t=0.0&buf={}", id, seconds(plan_.clip_ms)));
    playing_ = true;
    // Playback time and progress spacing are both measured from after the beacons were sent.
    started_ = last_progress_ = Steady::now();
}

}  // namespace plim::test
